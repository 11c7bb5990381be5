// Background work runs as threads. A task that throws is logged on standard
// error and ends alone; it never takes the process with it.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Starts `work` on a thread of its own that nobody joins.
void spawn_task(std::string name, std::function<void()> work);

// Runs `work`, catching whatever escapes; used at every task boundary.
void run_guarded(const std::string& name, const std::function<void()>& work);

}  // namespace qv

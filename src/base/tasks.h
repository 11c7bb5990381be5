// Background work runs as threads. A task that throws is logged on standard
// error and ends alone; it never takes the process with it. Nor does a task
// that cannot get a thread (a per-user task limit): its starter hears of it.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace qv {

// Starts `work` on a thread of its own that nobody joins. Where no thread can
// start, says so on standard error ("task {name} cannot start: {why}") and
// fails with "cannot start a task: {why}"; `work` does not run.
Result<void> spawn_task(std::string name, std::function<void()> work);

// Tests: while set, spawn_task hands its tasks here instead of starting
// threads (so a unit test of setup runs no scanner for ever); an empty
// function restores threads. A std::system_error it throws stands for a
// thread that cannot start.
using TaskSpawner = std::function<void(std::string name, std::function<void()> work)>;
void replace_task_spawner(TaskSpawner spawner);

// Runs `work`, catching whatever escapes; used at every task boundary.
void run_guarded(const std::string& name, const std::function<void()>& work);

}  // namespace qv

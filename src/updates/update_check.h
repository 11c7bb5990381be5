// Self-update: one check against the update manifest.
#pragma once

#include <memory>

namespace qv {

class Ctx;

// Starts one update check as a task of its own; user_started checks also
// show their outcome as the status line.
void start_update_check(const std::shared_ptr<Ctx>& ctx, bool user_started);

}  // namespace qv

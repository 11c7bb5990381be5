// The connectivity wait: while uploads wait for the internet, one probe at a
// time asks the service whether it can be reached, and on success lets those
// uploads go at once instead of at their next try.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watcher/retry_table.h"

namespace qv {

class Ctx;

// Limit of one probe, from its start.
inline constexpr std::chrono::milliseconds ONLINE_WAIT_LIMIT{15'000};

// Whether the service answers for the signed-in user.
using OnlineCheck = std::function<bool(Ctx& ctx)>;

// A fresh session, then GET /api/me whose body reads as an Account.
bool service_reachable(Ctx& ctx);

// Runs `check` within ONLINE_WAIT_LIMIT; when it succeeds in time, logs
// "internet is back; retrying now" and removes the retry entries (and the
// offline counters) of `keys`. Clears probe_running in every case.
void wait_until_online(const std::vector<std::string>& keys, const std::shared_ptr<Ctx>& ctx,
                       const RetryTablePtr& retry_table,
                       const std::shared_ptr<std::atomic<bool>>& probe_running,
                       const OnlineCheck& check = service_reachable);

}  // namespace qv

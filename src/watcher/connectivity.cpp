/*
 * Runs one reachability check on a separate thread while the caller waits for it, at most until
 * the limit. The two threads share a ProbeOutcome through shared pointers: the probe writes the
 * result under the mutex and then notifies, and the waiter rereads it after each wake. Only a
 * success seen in time touches the retry table.
 */
#include "watcher/connectivity.h"

#include <mutex>
#include <thread>

#include "api/requests.h"
#include "api/session.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "records/records.h"
#include "watcher/clear_on_exit.h"

namespace qv {
namespace {

// What the probe thread leaves for the waiter, which may have stopped waiting.
struct ProbeOutcome {
    std::mutex mutex;
    bool finished = false;
    bool online = false;
    WakeSignal done;
};

}  // namespace

bool service_reachable(Ctx& ctx) {
    const auto session = fresh_session(ctx);
    if (!session) {
        return false;
    }
    auto answer = api_get(session->access_token, "/api/me", ONLINE_WAIT_LIMIT);
    if (!answer) {
        return false;
    }
    // An answer is not enough: the body must read as an account, so a network's own login page
    // does not count as online.
    const auto body = answer->read_all();
    return body && read_account(*body).ok();
}

void wait_until_online(const std::vector<std::string>& keys, const std::shared_ptr<Ctx>& ctx,
                       const RetryTablePtr& retry_table,
                       const std::shared_ptr<std::atomic<bool>>& probe_running,
                       const OnlineCheck& check) {
    const ClearOnExit clear(*probe_running);
    const std::uint64_t started = process_clock().mono_ms();
    auto outcome = std::make_shared<ProbeOutcome>();
    // The probe runs on its own thread so that the limit holds even while a
    // request hangs; a late answer is dropped with the outcome.
    spawn_task("connectivity probe", [ctx, outcome, check] {
        // Stays false unless the check returns true, so a check that throws cannot report success.
        bool online = false;
        run_guarded("connectivity probe", [&] { online = check(*ctx); });
        {
            std::lock_guard lock(outcome->mutex);
            outcome->finished = true;
            outcome->online = online;
        }
        outcome->done.notify();
    });
    const std::uint64_t limit = static_cast<std::uint64_t>(ONLINE_WAIT_LIMIT.count());
    for (;;) {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->finished) {
                break;
            }
        }
        const std::uint64_t elapsed = process_clock().mono_ms() - started;
        // Must come before the subtraction below, which is unsigned and would wrap. After 4,000 ms
        // of the 15,000 the sleep asks for 11,000.
        if (elapsed >= limit) {
            return;
        }
        process_clock().sleep_ms(limit - elapsed, &outcome->done);
    }
    {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->online) {
            return;
        }
    }
    log(*ctx, "internet is back; retrying now");
    // Without an entry retry_not_due returns false, so these keys are due at once and their
    // offline counts start over.
    auto entries = retry_table->lock();
    for (const std::string& key : keys) {
        entries->erase(offline_key(key));
        entries->erase(key);
    }
}

}  // namespace qv

/*
 * Tells a request when it has gone too long without a file read. Each call of the watchdog returns
 * at once until its next check is due, then weighs the counters' idle time against the configured
 * limit.
 */
#include "upload/stall_watchdog.h"

#include <limits>

#include "base/clock.h"
#include "base/env.h"

namespace qv {

bool stall_exceeded(std::uint64_t idle_ms, std::uint64_t stall_secs, bool answer_outstanding) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Both multiplications stop at the maximum instead of wrapping to a tiny limit. With 90
    // seconds the limit is 90000 ms, or 270000 while only the answer is outstanding.
    std::uint64_t limit_ms = stall_secs > max / 1000 ? max : stall_secs * 1000;
    if (answer_outstanding) {
        limit_ms = limit_ms > max / ANSWER_STALL_FACTOR ? max : limit_ms * ANSWER_STALL_FACTOR;
    }
    return idle_ms > limit_ms;
}

StallWatchdog::StallWatchdog(std::shared_ptr<TransferCounters> counters, std::uint64_t period_ms,
                             std::optional<std::uint64_t> chunk_length)
    : counters_(std::move(counters)),
      period_ms_(period_ms),
      chunk_length_(chunk_length),
      next_check_ms_(process_clock().mono_ms() + period_ms) {}

std::optional<std::string> StallWatchdog::operator()() {
    const std::uint64_t now = process_clock().mono_ms();
    if (now < next_check_ms_) {
        return std::nullopt;
    }
    // Counted from now, so a late call does not bring several checks in a row.
    next_check_ms_ = now + period_ms_;
    const bool answer_outstanding = chunk_length_ && counters_->sent.load() >= *chunk_length_;
    if (stall_exceeded(counters_->idle_ms(now), env_u64("QUORVELLA_STALL_SECS", DEFAULT_STALL_SECS),
                       answer_outstanding)) {
        return "stalled";
    }
    return std::nullopt;
}

}  // namespace qv

/*
 * Guards one flag with a mutex: notify sets it, and take or wait_for clears it, so a single caller
 * consumes each wake-up.
 */
#include "base/wake.h"

namespace qv {

WakeSignal LESSONS_WAKE;
WakeSignal SIGN_IN_WAKE;

void WakeSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        stored_ = true;
    }
    cv_.notify_all();
}

bool WakeSignal::take() {
    std::lock_guard lock(mutex_);
    const bool was = stored_;
    stored_ = false;
    return was;
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate keeps spurious wake-ups from counting.
    if (!cv_.wait_for(lock, timeout, [this] { return stored_; })) {
        return false;
    }
    stored_ = false;
    return true;
}

}  // namespace qv

// A wake signal keeps at most one stored wake-up: a signal given while nobody
// waits ends the next wait at once, and several signals count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class WakeSignal {
  public:
    void notify();

    // Consumes a stored wake-up when there is one.
    bool take();

    // Waits for a wake-up for at most `timeout` of real time; true when woken
    // (the wake-up is consumed).
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stored_ = false;
};

// Wakes the lessons poller.
extern WakeSignal LESSONS_WAKE;
// Wakes the sign-in poll.
extern WakeSignal SIGN_IN_WAKE;

}  // namespace qv

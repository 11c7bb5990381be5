// Time, injected: every timed behaviour asks the process clock, so tests can
// run schedules of hours in microseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

class WakeSignal;

class Clock {
  public:
    virtual ~Clock() = default;

    // Monotonic milliseconds since an arbitrary start.
    virtual std::uint64_t mono_ms() = 0;

    // Wall-clock milliseconds since 1970; negative before it.
    virtual std::int64_t wall_ms() = 0;

    // Sleeps for `ms`, cut short when `wake` (optional) is signalled. True when
    // woken; the wake-up is consumed.
    virtual bool sleep_ms(std::uint64_t ms, WakeSignal* wake = nullptr) = 0;
};

// The clock of this process: the system clock unless a test installed another.
Clock& process_clock();

// Installs a clock for the rest of the process (tests); nullptr restores the
// system clock.
void install_clock(Clock* clock);

// Whole seconds since 1970 by the process clock, 0 before 1970.
std::uint64_t unix_now_secs();

}  // namespace qv

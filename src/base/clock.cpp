/*
 * Supplies the system clock and an atomic pointer that can put another clock in its place. A
 * caller that asks process_clock each time sees a replacement from its next call on.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>

#include "base/wake.h"

namespace qv {
namespace {

class SystemClock final : public Clock {
  public:
    std::uint64_t mono_ms() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    std::int64_t wall_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    bool sleep_ms(std::uint64_t ms, WakeSignal* wake) override {
        const auto duration = std::chrono::milliseconds(ms);
        if (wake != nullptr) {
            return wake->wait_for(duration);
        }
        std::this_thread::sleep_for(duration);
        return false;
    }
};

SystemClock system_clock_instance;
// Null means the system clock. The pointer is not owned, so an installed clock must outlive its
// use.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& process_clock() {
    // Pairs with the release store in install_clock: a thread that sees the pointer also sees the
    // finished clock behind it.
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : system_clock_instance;
}

void install_clock(Clock* clock) {
    installed.store(clock, std::memory_order_release);
}

std::uint64_t unix_now_secs() {
    const std::int64_t ms = process_clock().wall_ms();
    // Tested before the cast, which would turn a negative time into a huge number; 1999 ms gives
    // 1.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

}  // namespace qv

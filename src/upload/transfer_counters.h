// What a request's body stream and its stall watchdog share, fresh for
// every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv {

class TransferCounters {
  public:
    explicit TransferCounters(std::uint64_t now_ms) : last_progress_ms_(now_ms) {}

    // Bytes of this request handed to the connection.
    std::atomic<std::uint64_t> sent{0};

    void note_progress(std::uint64_t now_ms) {
        std::lock_guard lock(mutex_);
        last_progress_ms_ = now_ms;
    }
    // Time since the last read of the file; none when that lies ahead.
    std::uint64_t idle_ms(std::uint64_t now_ms) {
        std::lock_guard lock(mutex_);
        return now_ms > last_progress_ms_ ? now_ms - last_progress_ms_ : 0;
    }

  private:
    std::mutex mutex_;
    std::uint64_t last_progress_ms_;
};

}  // namespace qv

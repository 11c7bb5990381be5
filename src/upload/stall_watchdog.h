// Abandons a request whose file reads have stopped: the connection is gone
// even when no error arrives (a peer that keeps the socket open but takes no
// more bytes, or never answers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "upload/transfer_counters.h"

namespace qv {

inline constexpr std::uint64_t DEFAULT_STALL_SECS = 90;
// Once a whole TUS chunk is handed over, its answer may take this much longer.
inline constexpr std::uint64_t ANSWER_STALL_FACTOR = 3;
inline constexpr std::uint64_t TUS_WATCHDOG_PERIOD_MS = 1'000;
inline constexpr std::uint64_t PRESIGNED_WATCHDOG_PERIOD_MS = 5'000;

// Whether `idle_ms` without a read passes the limit of `stall_secs`
// (tripled while only the answer is outstanding). Equal does not pass.
bool stall_exceeded(std::uint64_t idle_ms, std::uint64_t stall_secs, bool answer_outstanding);

// The watchdog of one request, for HttpRequest::watchdog: checks once a
// period by the process clock, reading QUORVELLA_STALL_SECS at each check,
// and gives "stalled" when the request must be dropped.
class StallWatchdog {
  public:
    // chunk_length: for a TUS chunk, the bytes after which only the answer is
    // outstanding; none for a presigned request.
    StallWatchdog(std::shared_ptr<TransferCounters> counters, std::uint64_t period_ms,
                  std::optional<std::uint64_t> chunk_length);

    std::optional<std::string> operator()();

  private:
    std::shared_ptr<TransferCounters> counters_;
    std::uint64_t period_ms_;
    std::optional<std::uint64_t> chunk_length_;
    std::uint64_t next_check_ms_;
};

}  // namespace qv

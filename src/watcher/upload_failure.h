// What kind of failure ended an upload attempt, and what follows from it: the
// row, the status line, one log line and the time of the next try.
#pragma once

#include <cstdint>
#include <string>

#include "api/api_error.h"
#include "watcher/retry_table.h"

namespace qv {

class Ctx;

// A parked recording waits this long, in effect until a retry is asked for.
inline constexpr std::uint64_t PARKED_SECS = 31'536'000;
inline constexpr std::uint64_t CHECKING_SECS = 20;

struct UploadFailure {
    enum class Kind : std::uint16_t {
        Offline,
        Trouble,
        Checking,
        Account,
        Blocked,
        Conflict,
        Failed,
    };

    Kind kind = Kind::Failed;
    std::uint16_t status = 0;  // Trouble: the HTTP status

    // For the log: "Offline", "Trouble(503)", ...
    std::string debug_text() const;

    bool operator==(const UploadFailure&) const = default;
};

UploadFailure failure_kind_of(const ApiError& error);

// The support address named where storage refuses an upload.
std::string support_address();

// Logs "{key}: {state} ({kind})", replaces the key's retry entry, writes the
// row (keeping its percentage) with its next try, and the status line.
void report_upload_failure(Ctx& ctx, const std::string& key, const std::string& title,
                           RetryTable& retry_table, const UploadFailure& failure);

}  // namespace qv

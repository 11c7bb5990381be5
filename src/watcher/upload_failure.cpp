/*
 * Turns a failed upload into what the user sees and when it is tried again. An API error is first
 * mapped to a failure kind; the kind then picks the words and the delay. Reporting logs the
 * failure, writes the retry table, then the row, then the status line. The table counts in
 * monotonic milliseconds, while the row's next try is in wall-clock seconds, so the two values
 * must not be mixed.
 */
#include "watcher/upload_failure.h"

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "context/ctx.h"
#include "records/records.h"
#include "records/rows.h"

namespace qv {
namespace {

using Kind = UploadFailure::Kind;

// The note goes on the recording's row, the status line to the application-wide status.
struct FailureWords {
    UploadState state;
    std::string note;
    std::string status_line;
};

std::string quoted(const std::string& title) {
    return "\u201c" + title + "\u201d";
}

FailureWords words_of(Kind kind, const std::string& title) {
    const std::string host(SERVICE_HOST);
    switch (kind) {
        case Kind::Offline:
            return {UploadState::Offline, "No internet", quoted(title) + " waits for internet"};
        case Kind::Trouble:
            return {UploadState::Trouble, host + " is having trouble",
                    host + " is having trouble \u2014 your upload waits"};
        case Kind::Checking:
            return {UploadState::Checking, "Checking your account\u2026",
                    "Checking your account\u2026"};
        case Kind::Account:
            return {UploadState::Account, "Quorvella couldn't confirm your account for this upload",
                    "Sign in again to finish an upload"};
        case Kind::Blocked:
            return {
                UploadState::Blocked,
                host + " refused this upload. If it keeps happening, write to " + support_address(),
                quoted(title) + " was refused by " + host};
        case Kind::Conflict:
            return {UploadState::Conflict, "Couldn't replace an earlier partial upload",
                    quoted(title) + " needs a fresh upload"};
        // Failed leaves the switch for the return below, which also gives any kind without a case
        // of its own a valid result.
        case Kind::Failed:
            break;
    }
    return {UploadState::Failed, "Upload failed",
            "Upload of " + quoted(title) + " failed \u2014 it tries again by itself"};
}

// 1, 2, 4, 8, 16, then 30 minutes.
std::uint64_t backoff_minutes(std::uint32_t attempts) {
    // The exponent is capped before the shift, since shifting by 64 or more is undefined. Five
    // gives 32, which the outer minimum cuts to 30.
    return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempts, 5), 30);
}

std::uint64_t offline_secs(std::uint32_t offline_count) {
    return offline_count <= 1 ? 30 : offline_count == 2 ? 60 : 120;
}

// Writes the key's entries; the delay shown on the row, none when parked.
std::optional<std::uint64_t> schedule(RetryTable& retry_table, const std::string& key, Kind kind) {
    const std::uint64_t now = process_clock().mono_ms();
    auto entries = retry_table.lock();
    const auto found = entries->find(key);
    // The count before this failure, so a first failure finds 0 and waits one minute, and a fourth
    // finds 3 and waits eight.
    const std::uint32_t attempts = found != entries->end() ? found->second.attempts : 0;
    std::optional<std::uint64_t> delay;
    std::uint32_t next_attempts = attempts;
    switch (kind) {
        case Kind::Trouble:
        case Kind::Failed:
            delay = backoff_minutes(attempts) * 60;
            next_attempts = attempts + 1;
            break;
        // A short fixed wait that leaves the attempt count as it is, so checking the account does
        // not lengthen later backoffs.
        case Kind::Checking:
            delay = CHECKING_SECS;
            break;
        case Kind::Offline: {
            // Offline tries are counted under a key of their own, apart from real failures. A
            // recording with 2 attempts that goes offline three times waits 30, 60 and 120
            // seconds, and a later failure still waits four minutes.
            RetryEntry& offline = (*entries)[offline_key(key)];
            offline = RetryEntry{offline.attempts + 1, now};
            delay = offline_secs(offline.attempts);
            break;
        }
        // No delay is set, so the entry below is parked for PARKED_SECS, 365 days. It ends sooner
        // when the entry is erased, as the scanner does on a retry request.
        case Kind::Account:
        case Kind::Blocked:
        case Kind::Conflict:
            break;
    }
    (*entries)[key] = RetryEntry{next_attempts, now + delay.value_or(PARKED_SECS) * 1000};
    return delay;
}

}  // namespace

std::string UploadFailure::debug_text() const {
    switch (kind) {
        case Kind::Offline:
            return "Offline";
        case Kind::Trouble:
            return "Trouble(" + std::to_string(status) + ")";
        case Kind::Checking:
            return "Checking";
        case Kind::Account:
            return "Account";
        case Kind::Blocked:
            return "Blocked";
        case Kind::Conflict:
            return "Conflict";
        case Kind::Failed:
            break;
    }
    return "Failed";
}

// Never yields Checking or Account; a caller that means those has to build the failure itself. The
// status is carried for server trouble alone.
UploadFailure failure_kind_of(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::NoNetwork:
            return {Kind::Offline, 0};
        case ApiError::Kind::ServerTrouble:
            return {Kind::Trouble, error.status};
        case ApiError::Kind::Other:
            // The storage causes are looked at just for errors of kind Other; any other cause ends
            // as Failed.
            if (error.cause == ApiError::Cause::StorageRefused) {
                return {Kind::Blocked, 0};
            }
            if (error.cause == ApiError::Cause::StorageConflict) {
                return {Kind::Conflict, 0};
            }
            break;
        case ApiError::Kind::SignedOut:
        case ApiError::Kind::FreeLimit:
        case ApiError::Kind::Paused:
            break;
    }
    return {Kind::Failed, 0};
}

std::string support_address() {
    return "support@" + std::string(SERVICE_HOST);
}

void report_upload_failure(Ctx& ctx, const std::string& key, const std::string& title,
                           RetryTable& retry_table, const UploadFailure& failure) {
    const FailureWords words = words_of(failure.kind, title);
    log(ctx, key + ": " + upload_state_word(words.state) + " (" + failure.debug_text() + ")");
    const std::optional<std::uint64_t> delay = schedule(retry_table, key, failure.kind);
    set_upload_row(ctx, key, title, words.state, upload_row_flag(ctx, key), words.note);
    if (delay) {
        // Set after the row has been written, and through a lookup, so a missing row is not
        // created here. A parked failure has no delay, so no next try is written for it.
        auto ui = ctx.ui.lock();
        if (const auto row = ui->uploads.find(key); row != ui->uploads.end()) {
            row->second.next_try = unix_now_secs() + *delay;
        }
    }
    report_status(ctx, words.status_line);
}

}  // namespace qv

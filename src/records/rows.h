// Rows of the uploads list and of the recordings Zoom has not converted yet.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Where an upload row stands. The code decides by this; the pages and the log
// see only its word (upload_state_word).
enum class UploadState : std::uint8_t {
    Waiting,    // known, not yet picked (file still written, added by hand, fresh upload)
    Queued,     // ready, waits for the recording that runs
    Uploading,  // the attempt runs, or the finished lesson is being uploaded
    Making,     // the lesson is being made on this computer
    Paused,     // held by the pause
    Signin,     // found while signed out, or a dry run
    Skipped,    // too short, never uploaded (finished)
    Done,       // uploaded and its lesson queued, or made here (finished)
    Limit,      // uploaded, the lesson refused for the free limit (finished)
    Offline,    // no internet during the attempt
    Trouble,    // the service or storage answered 5xx
    Failed,     // any other failure
    Checking,   // the token was refused once and a fresh one fetched
    Account,    // the token keeps being refused
    Blocked,    // storage refused the upload
    Conflict,   // an earlier partial upload could not be replaced
};

// The state's word as the pages and the log receive it: "waiting", "queued",
// "uploading", "making", "paused", "signin", "skipped", "done", "limit",
// "offline", "trouble", "failed", "checking", "account", "blocked", "conflict".
std::string upload_state_word(UploadState state);

// What a finished recording came to, read from the note of its Done record:
// Skipped for a note that begins with "skipped", Limit for one that begins
// with "free limit", else Done.
UploadState finished_outcome(std::string_view done_note);

// Writes the word (for test messages and logs).
std::ostream& operator<<(std::ostream& out, UploadState state);

struct UploadRow {
    std::string key;
    std::string title;
    UploadState state = UploadState::Waiting;
    std::uint8_t pct = 0;
    std::string note;
    std::uint64_t at = 0;  // Unix seconds when the key first got a row
    std::optional<std::uint64_t> eta_s;
    std::optional<std::uint64_t> next_try;

    bool operator==(const UploadRow&) const = default;
};

struct ConvertingRow {
    std::string title;
    std::string path;

    bool operator==(const ConvertingRow&) const = default;
};

}  // namespace qv

/*
 * Translates upload states into the fixed words shown to the pages and the log, and reads a
 * finished recording's outcome back from its note.
 */
#include "records/rows.h"

#include <ostream>

namespace qv {

// The switch has no default, so compilers that check enum coverage can warn when a new state lacks
// a word. The return after it answers for a value outside the enum.
std::string upload_state_word(UploadState state) {
    switch (state) {
        case UploadState::Waiting:
            return "waiting";
        case UploadState::Queued:
            return "queued";
        case UploadState::Uploading:
            return "uploading";
        case UploadState::Making:
            return "making";
        case UploadState::Paused:
            return "paused";
        case UploadState::Signin:
            return "signin";
        case UploadState::Skipped:
            return "skipped";
        case UploadState::Done:
            return "done";
        case UploadState::Limit:
            return "limit";
        case UploadState::Offline:
            return "offline";
        case UploadState::Trouble:
            return "trouble";
        case UploadState::Failed:
            return "failed";
        case UploadState::Checking:
            return "checking";
        case UploadState::Account:
            return "account";
        case UploadState::Blocked:
            return "blocked";
        case UploadState::Conflict:
            return "conflict";
    }
    return "failed";
}

// Only the beginning counts, and case matters: "skipped, 20 s" gives Skipped, while "was skipped"
// gives Done, as does any unrecognised note.
UploadState finished_outcome(std::string_view done_note) {
    if (done_note.starts_with("skipped")) {
        return UploadState::Skipped;
    }
    if (done_note.starts_with("free limit")) {
        return UploadState::Limit;
    }
    return UploadState::Done;
}

std::ostream& operator<<(std::ostream& out, UploadState state) {
    return out << upload_state_word(state);
}

}  // namespace qv

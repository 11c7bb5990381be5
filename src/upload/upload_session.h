// One attempt to store a recording and queue its lesson. Every decision that
// must outlive a failure, a pause or a restart is saved at once in the
// recording's Inflight record, so the next attempt continues where this one
// stopped: it resumes a TUS upload from the server's offset, asks a new
// target for a recording the service knows, skips bytes storage already
// holds, or only asks for the lesson again.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "store/state.h"
#include "upload/upload_file.h"

namespace qv {

class Ctx;

// Stored and lesson queued (no error), or where the attempt stopped.
struct UploadOutcome {
    std::optional<std::string> recording_id;  // on failure: as far as known then
    std::optional<ApiError> error;

    bool ok() const { return !error; }
    static UploadOutcome stored(std::string recording_id) {
        return {std::move(recording_id), std::nullopt};
    }
    static UploadOutcome failed(std::optional<std::string> recording_id, ApiError error) {
        return {std::move(recording_id), std::move(error)};
    }
    bool operator==(const UploadOutcome&) const = default;
};

// `key` is the recording's upload key: the map key and the log lines' name.
UploadOutcome start_or_resume_upload(Ctx& ctx, const std::string& key, const UploadFile& file,
                                     const UploadProgress& progress);

// Asks for the lesson; the record goes once the service took the request or
// refused it for the free limit, and stays (uploaded) on any other error.
UploadOutcome queue_lesson_after_upload(Ctx& ctx, const std::string& key,
                                        const std::string& recording_id);

// Replaces the key's record and saves state.json under the State lock.
void store_inflight(Ctx& ctx, const std::string& key, const Inflight& record);

// What a presign answer says storage holds: its "exists" and "bytes" as JSON
// (null when missing, both null for an answer that is no object); nothing
// without an answer.
std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> read_storage_head(
    const std::optional<nlohmann::ordered_json>& answer);

}  // namespace qv

// Authenticated requests to the service, and the three service requests of
// the upload road. Nothing here touches Ctx or the log: results and errors go
// back to the caller, which decides what to show, log or retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "api/http_client.h"

namespace qv {

// Time limit of api_post, from connecting until the body has been read.
inline constexpr std::chrono::milliseconds API_POST_LIMIT{60'000};

// Authorization "Bearer {token}".
HttpHeader bearer_header(const std::string& token);

// POST of `body` (compact JSON, keys in byte order) to api_base() + path with
// the bearer token, within API_POST_LIMIT. The answer's body parsed as JSON
// (null when empty, unreadable or not JSON) for a 2xx status; else 401
// SignedOut, 402 FreeLimit (the answer's "error" text, or "free lessons
// used"), 5xx ServerTrouble, any other status Other "{path} {status}: {error}".
// No status at all: NoNetwork. The answer is trusted only from the service's
// own origin: a redirect elsewhere is Other "redirected to another host".
// Members keep the order the service sent them in (presigned headers).
ApiResult<nlohmann::ordered_json> api_post(const std::string& token, const std::string& path,
                                           const nlohmann::json& body);

// Whether a GET may follow redirects to another origin: only a body that is
// not read as the service's word (a video, whose hops drop the credentials).
enum class Redirects { StayOnOrigin, Follow };

// GET of api_base() + path with the bearer token. A 2xx answer comes back
// with its body unread; 401 SignedOut, 5xx ServerTrouble, any other status
// Other "{path} {status}"; no status NoNetwork; a redirect to another origin,
// unless followed, Other "redirected to another host". No time limit unless
// given.
ApiResult<HttpResponse> api_get(const std::string& token, const std::string& path,
                                std::optional<std::chrono::milliseconds> time_limit = {},
                                Redirects redirects = Redirects::StayOnOrigin);

// DELETE of api_base() + path with the bearer token, within time_limit. A 2xx
// answer, or 404 (nothing left to delete), is done; 401 SignedOut, 5xx
// ServerTrouble, any other status Other "DELETE {what} {status}" (`what`
// names the thing, "local job"); no status NoNetwork. The body is not read.
ApiResult<void> api_delete(const std::string& token, const std::string& path, std::string_view what,
                           std::chrono::milliseconds time_limit);

// {"options":{"layout":"studio"},"recording_id":id}: the body of POST /api/jobs.
nlohmann::json job_body(const std::string& recording_id);

// Asks the service to make a lesson from an uploaded recording.
ApiResult<nlohmann::ordered_json> queue_job(const std::string& token,
                                            const std::string& recording_id);

struct CreatedRecording {
    std::string recording_id;
    nlohmann::ordered_json target;  // the answer's uploads.screen, untouched; null when missing
};

// POST /api/recordings with `metadata` (the recording request body the
// upload builds from its file) plus "resumable": true. An answer without a
// text "recording_id" is Other "no recording_id".
ApiResult<CreatedRecording> create_recording(const std::string& token, nlohmann::json metadata);

// POST /api/recordings/{id}/presign with {"role":role} and, when fresh,
// "fresh": true. The whole answer is the upload target. Nothing when the
// service has no presign route (an Other error naming 404 or 405).
ApiResult<std::optional<nlohmann::ordered_json>> presign_recording(const std::string& token,
                                                                   const std::string& recording_id,
                                                                   const std::string& role,
                                                                   bool fresh);

// The standard reason phrase of a status ("Forbidden" for 403), or
// "<unknown status code>". From our own table, never from the answer.
std::string_view reason_phrase(std::uint16_t status);

// The status and its phrase: "403 Forbidden".
std::string status_with_reason(std::uint16_t status);

}  // namespace qv

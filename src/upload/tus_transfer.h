// The resumable upload protocol TUS 1.0.0: create an upload, ask how much of
// it the server holds, and send the file in chunks from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/http_client.h"
#include "records/records.h"
#include "upload/upload_file.h"

namespace qv {

class Ctx;

inline constexpr std::uint64_t DEFAULT_CHUNK_BYTES = 6'291'456;
// Whole-request limit of create and HEAD; PATCH has only the stall watchdog.
inline constexpr std::chrono::milliseconds TUS_REQUEST_LIMIT{60'000};
// Answers in a row that leave the offset where it was before the loop gives up.
inline constexpr int TUS_STUCK_ANSWERS = 3;

// A request with authorization "Bearer {access token}", apikey and
// Tus-Resumable "1.0.0", in this order.
HttpRequest tus_headers(const Session& session, const std::string& method, const std::string& url);

// "bucketName {},objectName {},contentType {},cacheControl {}", each Base64.
std::string tus_metadata(const std::string& bucket, const std::string& object_name,
                         const UploadFile& file);

// An Upload-Offset value: an optional "+" and decimal digits fitting 64 bits.
std::optional<std::uint64_t> read_upload_offset(const std::optional<std::string>& value);

// QUORVELLA_CHUNK_BYTES, read anew; DEFAULT_CHUNK_BYTES when it is missing,
// unreadable or 0.
std::uint64_t tus_chunk_bytes();

// Creates an upload of `file` and gives its address: the answer's Location
// resolved against the endpoint. Errors that the caller decides by carry
// the answer's status (409: the object exists).
ApiResult<std::string> tus_create(const Session& session, const std::string& endpoint,
                                  const std::string& bucket, const std::string& object_name,
                                  const UploadFile& file);

// How many bytes the server holds; none when the upload is gone.
ApiResult<std::optional<std::uint64_t>> tus_head(const Session& session, const std::string& url);

// Sends the file from `offset` to its end, one PATCH per chunk, with a fresh
// session for every chunk.
ApiResult<void> tus_patch_loop(Ctx& ctx, const std::string& url, std::uint64_t offset,
                               const UploadFile& file, const UploadProgress& progress);

}  // namespace qv

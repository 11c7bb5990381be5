/*
 * Creates a TUS upload, asks the server how far it has got and sends the file's bytes in PATCH
 * requests. tus_create yields the address that tus_head and tus_patch_loop take, and the caller
 * gives the loop its first offset. Inside the loop the offset the server reports decides where the
 * next chunk begins, and a 409 makes the loop ask for it through tus_head. Each chunk gets its own
 * session, file handle, body and counters; the counters are shared by the body and the stall
 * watchdog. Failures come back as ApiError values whose kind and status the caller can decide by.
 */
#include "upload/tus_transfer.h"

#include <algorithm>

#include "api/requests.h"
#include "api/session.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/text.h"
#include "context/ctx.h"
#include "upload/answer_text.h"
#include "upload/base64.h"
#include "upload/content_type.h"
#include "upload/stall_watchdog.h"
#include "upload/storage_url.h"
#include "upload/upload_body.h"

namespace qv {
namespace {

// Printable ASCII and tab pass. An empty string passes too, since all_of finds nothing to reject,
// which is why upload_address tests for emptiness itself.
bool is_header_text(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

// An address that cannot be sent, as the upload error it is.
std::optional<ApiError> unusable_address(const std::string& url) {
    if (auto problem = storage_address_problem(url)) {
        return ApiError::other(std::move(*problem));
    }
    return std::nullopt;
}

// The upload address from a 201 answer: the Location resolved against the
// endpoint, wherever it leads. The endpoint comes only from the service's own
// answer, so the address its storage names is the service's word too
// (storage behind a proxy or a CDN names another host).
ApiResult<std::string> upload_address(const std::string& endpoint, HttpResponse& answer) {
    const std::optional<std::string> location = answer.header("location");
    if (!location || location->empty() || !is_header_text(*location)) {
        return ApiError::other("TUS: no Location");
    }
    // When resolving gives nothing, the Location stands as it came and has to pass the address
    // check below on its own.
    std::string address = resolve_location(endpoint, *location).value_or(*location);
    // Refused here rather than saved: a saved address that can never be sent
    // would fail every later attempt before it asks for a new one.
    if (auto unusable = unusable_address(address)) {
        return *unusable;
    }
    return address;
}

}  // namespace

HttpRequest tus_headers(const Session& session, const std::string& method, const std::string& url) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {bearer_header(session.access_token),
                       {"apikey", session.anon_key},
                       {"Tus-Resumable", "1.0.0"}};
    return request;
}

// Base64 keeps commas, blanks and non-ASCII letters of an object name out of the header, where a
// blank parts key from value and a comma parts the pairs. The constant last value "3600" becomes
// "MzYwMA==".
std::string tus_metadata(const std::string& bucket, const std::string& object_name,
                         const UploadFile& file) {
    return "bucketName " + base64_encode(bucket) + ",objectName " + base64_encode(object_name) +
           ",contentType " + base64_encode(content_type_for(file.path)) + ",cacheControl " +
           base64_encode("3600");
}

// A missing and an unreadable value both give nothing, and the two callers treat that differently:
// tus_head passes it on, which reads as an upload that is gone, while the PATCH loop takes the
// whole chunk as received.
std::optional<std::uint64_t> read_upload_offset(const std::optional<std::string>& value) {
    return value ? parse_u64(*value) : std::nullopt;
}

std::uint64_t tus_chunk_bytes() {
    // A chunk of 0 bytes would never move the offset forward, hence 0 counts as unset.
    const std::uint64_t bytes = env_u64("QUORVELLA_CHUNK_BYTES", DEFAULT_CHUNK_BYTES);
    return bytes == 0 ? DEFAULT_CHUNK_BYTES : bytes;
}

ApiResult<std::string> tus_create(const Session& session, const std::string& endpoint,
                                  const std::string& bucket, const std::string& object_name,
                                  const UploadFile& file) {
    if (auto unusable = unusable_address(endpoint)) {
        return *unusable;
    }
    HttpRequest request = tus_headers(session, "POST", endpoint);
    request.headers.push_back({"Upload-Length", std::to_string(file.bytes)});
    request.headers.push_back({"Upload-Metadata", tus_metadata(bucket, object_name, file)});
    request.time_limit = TUS_REQUEST_LIMIT;
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    const std::uint16_t status = answer->status();
    if (status == 201) {
        ApiResult<std::string> address = upload_address(endpoint, *answer);
        finish_answer(*answer);
        return address;
    }
    if (status == 401) {
        return ApiError::signed_out();
    }
    if (status == 403) {
        return ApiError::storage_refused();
    }
    if (status == 409) {
        // The status has to travel with this error: by_tus in upload_session.cpp looks for kind
        // Other with 409 before it checks whether the object in storage is this very file.
        return ApiError::other("TUS create 409: object exists", status);
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    return ApiError::other("TUS create " + std::to_string(status) + ": " + answer_excerpt(*answer),
                           status);
}

ApiResult<std::optional<std::uint64_t>> tus_head(const Session& session, const std::string& url) {
    if (auto unusable = unusable_address(url)) {
        return *unusable;
    }
    HttpRequest request = tus_headers(session, "HEAD", url);
    request.time_limit = TUS_REQUEST_LIMIT;
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    const std::uint16_t status = answer->status();
    // A vanished upload is a success without a value, not an error. The caller can then ask for a
    // new address, whereas an error ends its attempt.
    if (status == 403 || status == 404 || status == 410) {
        return std::optional<std::uint64_t>();
    }
    if (status == 200 || status == 204) {
        return read_upload_offset(answer->header("upload-offset"));
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    return ApiError::other("TUS HEAD " + std::to_string(status), status);
}

// With the default chunk size a file of 15,000,000 bytes goes out from offset 0 as chunks of
// 6,291,456, 6,291,456 and 2,417,088 bytes, provided the server confirms each in full.
ApiResult<void> tus_patch_loop(Ctx& ctx, const std::string& url, std::uint64_t offset,
                               const UploadFile& file, const UploadProgress& progress) {
    // Reported before the first request, so that a resumed upload shows the bytes already held at
    // once.
    if (progress) {
        progress(offset);
    }
    // An offset at the file's end, or an empty file, needs no request: the address is not checked
    // and the loop below is skipped, which ends in success.
    if (offset < file.bytes) {
        if (auto unusable = unusable_address(url)) {
            return *unusable;
        }
    }
    int stuck = 0;
    while (offset < file.bytes) {
        if (ctx.paused_flag->load()) {
            return ApiError::paused();
        }
        ApiResult<Session> session = fresh_session(ctx);
        if (!session) {
            return session.error();
        }
        const std::uint64_t length = std::min(file.bytes - offset, tus_chunk_bytes());
        // Opened anew for each chunk because the server's offset may differ from where the last
        // read stopped.
        Result<std::shared_ptr<OpenFile>> opened = OpenFile::open_at(file.path, offset);
        if (!opened) {
            return ApiError::other(opened.error());
        }
        // The idle time is measured from this moment until the body's first read moves it on.
        auto counters = std::make_shared<TransferCounters>(process_clock().mono_ms());
        auto body = std::make_shared<UploadBody>(std::move(opened).value(), length, TUS_READ_BYTES,
                                                 offset, counters, ctx.paused_flag, progress);
        HttpRequest request = tus_headers(*session, "PATCH", url);
        request.headers.push_back({"Upload-Offset", std::to_string(offset)});
        request.headers.push_back({"Content-Type", "application/offset+octet-stream"});
        // The lambda holds a share of the body, which keeps the open file and the counters alive
        // for as long as the request may still read from them.
        request.body_source = [body](std::span<char> into) { return body->next(into); };
        // The same length limits the UploadBody above; the two must stay equal, or the announced
        // size and the bytes on offer would differ.
        request.body_length = length;
        request.watchdog = StallWatchdog(counters, TUS_WATCHDOG_PERIOD_MS, length);
        Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));

        // A pause ends the chunk however the server answered the partial body.
        if (ctx.paused_flag->load()) {
            return ApiError::paused();
        }
        // Tested after the pause, because a paused body fails its read and a send that failed for
        // that reason would otherwise be reported as a lost network.
        if (!answer) {
            return ApiError::no_network();
        }
        const std::uint16_t status = answer->status();
        std::uint64_t next = offset;
        if (status == 200 || status == 204) {
            // Without a readable offset the chunk counts as taken whole: offset 6,291,456 and
            // length 2,417,088 give 8,708,544.
            next = read_upload_offset(answer->header("upload-offset")).value_or(offset + length);
            finish_answer(*answer);
            if (progress) {
                progress(next);
            }
        } else if (status == 409) {
            finish_answer(*answer);
            // A conflict means the server's offset is not the one sent, so its own count replaces
            // ours. It may lie ahead of the old offset or behind it.
            ApiResult<std::optional<std::uint64_t>> held = tus_head(*session, url);
            if (!held) {
                return held.error();
            }
            if (!*held) {
                return ApiError::other("TUS upload vanished");
            }
            next = **held;
        } else if (status == 401) {
            return ApiError::signed_out();
        } else if (is_server_error(status)) {
            return ApiError::server_trouble(status);
        } else {
            return ApiError::other("TUS PATCH " + std::to_string(status), status);
        }
        // A server that keeps answering without taking bytes would hold the
        // loop for ever.
        if (next > offset) {
            // Any advance clears the count. An offset that stays or falls back adds one, although
            // the next chunk still starts from it; the third such answer in a row ends the loop.
            stuck = 0;
        } else if (++stuck >= TUS_STUCK_ANSWERS) {
            return ApiError::other("TUS PATCH: no progress at offset " + std::to_string(next));
        }
        offset = next;
    }
    return {};
}

}  // namespace qv

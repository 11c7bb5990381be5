/*
 * Sends a whole file in one HTTP request to a presigned address and turns the outcome into an
 * ApiResult. The address is checked and the file opened before anything is sent. The body and the
 * watchdog share one set of counters, through which the watchdog learns that reads have stopped.
 */
#include "upload/presigned_put.h"

#include "api/requests.h"
#include "base/clock.h"
#include "context/ctx.h"
#include "upload/answer_text.h"
#include "upload/stall_watchdog.h"
#include "upload/storage_url.h"
#include "upload/upload_body.h"

namespace qv {

ApiResult<void> presigned_put(Ctx& ctx, const UploadTarget& target, const UploadFile& file,
                              const UploadProgress& progress) {
    // A missing url is checked as an empty one and refused, so the dereference of target.url
    // further down has a value.
    if (auto problem = storage_address_problem(target.url.value_or(""))) {
        return ApiError::other(std::move(*problem));
    }
    Result<std::shared_ptr<OpenFile>> opened = OpenFile::open_at(file.path, 0);
    if (!opened) {
        return ApiError::other(opened.error());
    }
    auto counters = std::make_shared<TransferCounters>(process_clock().mono_ms());
    auto body =
        std::make_shared<UploadBody>(std::move(opened).value(), file.bytes, PRESIGNED_READ_BYTES, 0,
                                     counters, ctx.paused_flag, progress);
    HttpRequest request;
    request.method = target.method && is_http_token(*target.method) ? *target.method : "PUT";
    request.url = *target.url;
    request.headers = target.headers;
    request.body_source = [body](std::span<char> into) { return body->next(into); };
    request.body_length = file.bytes;
    request.watchdog = StallWatchdog(counters, PRESIGNED_WATCHDOG_PERIOD_MS, std::nullopt);
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));

    // Tested before the answer, so a send that fails during a pause is reported as paused and not
    // as a lost network.
    if (ctx.paused_flag->load()) {
        return ApiError::paused();
    }
    if (!answer) {
        return ApiError::no_network();
    }
    const std::uint16_t status = answer->status();
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    if (is_success(status)) {
        finish_answer(*answer);
        return {};
    }
    return ApiError::other(
        "storage PUT " + status_with_reason(status) + ": " + answer_excerpt(*answer), status);
}

}  // namespace qv

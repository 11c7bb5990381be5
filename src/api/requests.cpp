/*
 * Turns the service's HTTP answers into ApiResult values, so callers can act on a kind of error
 * instead of a status number. queue_job, create_recording and presign_recording build a JSON body
 * and go through api_post, which does the sending, the origin check and the sorting by status. In
 * api_post, api_get and api_delete a failed transport is handled before the status, and success
 * before the error kinds. Nothing is kept between calls: the token comes in as an argument. The
 * phrase table at the end feeds error texts such as the one for a failed token refresh.
 */
#include "api/requests.h"

#include "base/json_doc.h"
#include "base/text.h"
#include "records/records.h"

namespace qv {

namespace {

// The answer's body as one JSON value, its members in the order sent; null
// when it cannot be read (larger than JSON_ANSWER_LIMIT included) or is not
// exactly one JSON value. Depth-limited, so no answer can exhaust the stack.
nlohmann::ordered_json body_value(HttpResponse& answer) {
    Result<std::string> bytes = answer.read_all(JSON_ANSWER_LIMIT);
    if (!bytes) {
        return nullptr;
    }
    Result<JsonValue> document = parse_json_strict(*bytes);
    // A body that is literally null and one that cannot be parsed look the same to the caller.
    return document ? document->to_ordered_json() : nlohmann::ordered_json(nullptr);
}

// The "error" text of an answer, when it has one.
std::optional<std::string> error_member(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        const auto found = value.find("error");
        // The type is checked first because get<std::string>() throws on a member that is not
        // text.
        if (found != value.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace

HttpHeader bearer_header(const std::string& token) {
    return {"Authorization", "Bearer " + token};
}

ApiError redirected_away() {
    return ApiError::other("redirected to another host");
}

ApiResult<nlohmann::ordered_json> api_post(const std::string& token, const std::string& path,
                                           const nlohmann::json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = api_base() + path;
    request.headers = {bearer_header(token), {"Content-Type", "application/json"}};
    request.body = compact_json(body);  // keys in byte order
    request.time_limit = API_POST_LIMIT;
    request.stay_on_origin = true;
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    // Must come before the status and body are looked at, or another host's 200 would pass for the
    // service's own answer.
    if (answer->left_origin()) {
        return redirected_away();
    }
    const std::uint16_t status = answer->status();
    // Read before the status is sorted, because the 402 and catch-all errors below take their text
    // from it. A failed read is no error of its own: a 2xx answer with a broken body returns null
    // as a success, so callers must check the type of what they get.
    const nlohmann::ordered_json value = body_value(*answer);
    if (is_success(status)) {
        return value;
    }
    if (status == 401) {
        return ApiError::signed_out();
    }
    if (status == 402) {
        return ApiError::free_limit(error_member(value).value_or("free lessons used"));
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    // A 409 from /api/jobs with the error "busy" gives "/api/jobs 409: busy"; without an error
    // text it ends after the colon and space. presign_recording searches this text for the status
    // with a space before it, so a change of format here must be matched there.
    return ApiError::other(
        path + " " + std::to_string(status) + ": " + error_member(value).value_or(""), status);
}

ApiResult<HttpResponse> api_get(const std::string& token, const std::string& path,
                                std::optional<std::chrono::milliseconds> time_limit,
                                Redirects redirects) {
    HttpRequest request;
    request.url = api_base() + path;
    request.headers = {bearer_header(token)};
    request.time_limit = time_limit;
    request.stay_on_origin = redirects == Redirects::StayOnOrigin;
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    if (answer->left_origin()) {
        return redirected_away();
    }
    const std::uint16_t status = answer->status();
    if (is_success(status)) {
        // The response itself is moved out, since the body is still to be read from it. That read
        // can fail after this success, and the caller has to handle it.
        return std::move(answer).value();
    }
    if (status == 401) {
        return ApiError::signed_out();
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    return ApiError::other(path + " " + std::to_string(status), status);
}

ApiResult<void> api_delete(const std::string& token, const std::string& path, std::string_view what,
                           std::chrono::milliseconds time_limit) {
    HttpRequest request;
    request.method = "DELETE";
    request.url = api_base() + path;
    request.headers = {bearer_header(token)};
    request.time_limit = time_limit;
    Result<HttpResponse> answer = HTTP_CLIENT->send(std::move(request));
    if (!answer) {
        return ApiError::no_network();
    }
    const std::uint16_t status = answer->status();
    // Counting 404 as done lets a caller repeat a delete whose first answer was lost.
    if (is_success(status) || status == 404) {
        return {};
    }
    if (status == 401) {
        return ApiError::signed_out();
    }
    if (is_server_error(status)) {
        return ApiError::server_trouble(status);
    }
    // With `what` as "local job" and status 403 this reads "DELETE local job 403". The path is
    // left out of the text, unlike in api_post and api_get.
    return ApiError::other("DELETE " + std::string(what) + " " + std::to_string(status));
}

nlohmann::json job_body(const std::string& recording_id) {
    // The double braces around layout matter: nlohmann::json reads a list of pairs that start with
    // a string as an object, while {"layout", "studio"} alone would become an array of two
    // strings.
    return {{"recording_id", recording_id}, {"options", {{"layout", "studio"}}}};
}

ApiResult<nlohmann::ordered_json> queue_job(const std::string& token,
                                            const std::string& recording_id) {
    return api_post(token, "/api/jobs", job_body(recording_id));
}

// `metadata` is taken by value, so the added member does not show up in the caller's copy. It must
// be an object or null: null turns into an object on the first assignment, and other JSON types
// make operator[] throw.
ApiResult<CreatedRecording> create_recording(const std::string& token, nlohmann::json metadata) {
    metadata["resumable"] = true;
    ApiResult<nlohmann::ordered_json> answer = api_post(token, "/api/recordings", metadata);
    if (!answer) {
        return answer.error();
    }
    const nlohmann::ordered_json& value = *answer;
    // The order of the tests matters. api_post can succeed with null, and operator[] on a const
    // value must not be used with a key that is absent, so contains() has to come before it.
    if (!value.is_object() || !value.contains("recording_id") ||
        !value["recording_id"].is_string()) {
        return ApiError::other("no recording_id");
    }
    CreatedRecording created;
    created.recording_id = value["recording_id"].get<std::string>();
    const auto uploads = value.find("uploads");
    // A missing or oddly shaped "uploads" is not an error: the recording exists by now, so its id
    // is returned and target stays null for the caller to notice.
    if (uploads != value.end() && uploads->is_object() && uploads->contains("screen")) {
        created.target = (*uploads)["screen"];
    }
    return created;
}

// There are three outcomes: a target, an empty optional when the route is missing, and an error. A
// caller must test the result first and then the optional inside it.
ApiResult<std::optional<nlohmann::ordered_json>> presign_recording(const std::string& token,
                                                                   const std::string& recording_id,
                                                                   const std::string& role,
                                                                   bool fresh) {
    nlohmann::json body = {{"role", role}};
    if (fresh) {
        // The member is left out rather than sent as false.
        body["fresh"] = true;
    }
    ApiResult<nlohmann::ordered_json> answer =
        api_post(token, "/api/recordings/" + percent_encode(recording_id) + "/presign", body);
    if (answer) {
        return std::optional<nlohmann::ordered_json>(std::move(answer).value());
    }
    const ApiError& error = answer.error();
    // The service's own rule: the route is missing when the text names 404
    // or 405 anywhere, its own "error" text included.
    if (error.kind == ApiError::Kind::Other && (error.text.find(" 404") != std::string::npos ||
                                                error.text.find(" 405") != std::string::npos)) {
        return std::optional<nlohmann::ordered_json>();
    }
    return error;
}

// The phrases are string literals, so the returned view stays valid for the whole run of the
// program.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // Reached for codes without an entry, so status_with_reason(599) gives "599 <unknown
        // status code>" and callers need no check beforehand.
        default:
            return "<unknown status code>";
    }
}

std::string status_with_reason(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace qv

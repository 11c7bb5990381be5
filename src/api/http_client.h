// The one HTTP client of the application's own requests: the service API, the
// token refresh, the sign-in poll and the storage transfers.
//
// One thread drives a single curl multi handle, so every request shares one
// pool of kept-alive connections (libcurl does not support sharing a
// connection cache between threads that perform at the same time). A request
// with a streamed body is the exception: its caller's thread drives it, on a
// connection kept for such requests, so the body is read straight into
// curl's send buffer and file reads never hold up the shared thread. Callers
// block on their own thread: `send` returns once the answer's status and
// headers are in, with the body still to be read, so a body can be parsed in
// memory or streamed to a file.
//
// Settings of every request: user agent "Quorvella-Desktop/0.12.2", HTTP/1.1,
// certificates verified, connect time-out 30 s, no overall time-out (see
// Request::time_limit), only http and https for requests and redirects, at
// most 10 redirects in a row, idle connections dropped after 90 s. The client
// adds no headers of its own beyond what curl sends (Accept "*/*",
// Content-Length of a body).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"

namespace qv {

// Most a JSON answer of the service may hold: far above any answer it gives,
// so a hostile or broken peer cannot make a poll download without end.
inline constexpr std::size_t JSON_ANSWER_LIMIT = 1024 * 1024;

struct HttpHeader {
    std::string name;
    std::string value;
};

// One request. Only url is required; the method defaults to GET.
struct HttpRequest {
    std::string method = "GET";  // any HTTP token; HEAD sends no body and reads none
    std::string url;             // absolute http or https URL; anything else fails unsent

    // Sent in this order. A Content-Length given here is dropped: the body
    // decides it. Authorization, apikey and Cookie go only to the origin
    // (scheme, host, port) of `url`: a redirect to another origin drops them.
    std::vector<HttpHeader> headers;

    // A body held in memory. Sent as given, with its Content-Length.
    std::optional<std::string> body;

    // A streamed body, used when `body` is absent and this is set. Called on
    // the caller's thread (inside send) whenever curl's send buffer has room:
    // writes the next bytes to the start of the span it is given (that free
    // room, up to 1 MiB) and says how many, 0 at the end; or gives an error,
    // which aborts the request with that text (a body that stops on "paused"
    // makes send fail with "paused"). A streamed body is never replayed: a
    // 307 or 308 answer to it is handed back rather than followed.
    std::function<Result<std::size_t>(std::span<char>)> body_source;
    // Content-Length of the streamed body; chunked transfer when absent.
    std::optional<std::uint64_t> body_length;

    // Limit of the whole exchange, from the first connect until the body has
    // been read, measured on the process clock. None: only the connect
    // time-out applies.
    std::optional<std::chrono::milliseconds> time_limit;

    // Called on the caller's thread about every 25 ms of real time while it
    // waits inside send or Response::read (not while it does other work): a
    // text aborts the request with it. Stall watchdogs live here; keep it
    // cheap.
    std::function<std::optional<std::string>()> watchdog;

    // Redirects are followed (301, 302 and 303 turn a POST into a GET without
    // body; 307 and 308 keep method and body).
    bool follow_redirects = true;
    // A redirect to another origin is not followed: the redirect answer comes
    // back as it is, with HttpResponse::left_origin() set. For requests whose
    // answer is trusted only from the origin that was asked.
    bool stay_on_origin = false;

    // Only https, for the request and every redirect (the updater's requests).
    bool https_only = false;
    // The certificate authorities to trust instead of the system's (a PEM
    // file); empty for the system's. Set only by tests.
    std::string ca_file;
};

class HttpTransfer;

// An answer whose status and headers are in; its body is read through it.
// Dropping it before the body is read ends the transfer (and its connection).
class HttpResponse {
  public:
    explicit HttpResponse(std::shared_ptr<HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const;
    // The value of the header with that name (any case), the last one given
    // when repeated; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
    // All headers of the answer, in the order received.
    const std::vector<HttpHeader>& headers() const;
    // The address that answered, after redirects.
    const std::string& url() const;
    // A redirect to another origin that a stay_on_origin request did not follow.
    bool left_origin() const;

    // The next bytes of the body, blocking until some arrive: an empty text
    // at the end. Fails when the transfer broke, timed out or was aborted.
    Result<std::string> read_some();
    // The rest of the body. Fails as read_some does, or when it would exceed
    // max_bytes (at once when the answer announces more).
    Result<std::string> read_all(std::size_t max_bytes = JSON_ANSWER_LIMIT);

  private:
    std::shared_ptr<HttpTransfer> transfer_;
};

class HttpClient {
  public:
    struct Options {
        std::string user_agent = "Quorvella-Desktop/" QUORVELLA_VERSION;
        std::chrono::milliseconds connect_timeout{30'000};
        std::chrono::seconds idle_connection_age{90};
        long max_redirects = 10;
    };

    HttpClient();
    explicit HttpClient(Options options);
    // Ends every transfer still under way, but for streamed requests, whose
    // callers drive them to their end.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the answer's status and headers. An
    // error means no status arrived: the request could not be built (an
    // unusable URL, method or header), the connection or TLS failed, the time
    // limit passed, the watchdog or the body aborted it. The error text is
    // the client's own description, for Other texts and log lines.
    Result<HttpResponse> send(HttpRequest request);

    // Failure to build the client ("http client: ..."), which every send then
    // reports; empty when it was built.
    const std::string& build_error() const;

    class Loop;

  private:
    std::shared_ptr<Loop> loop_;  // shared with the transfers it started
};

// The shared client, built on first use and kept until the process ends:
// HTTP_CLIENT->send(request).
struct SharedHttpClient {
    HttpClient& operator*() const;
    HttpClient* operator->() const { return &**this; }
};
inline constexpr SharedHttpClient HTTP_CLIENT{};

// A token of RFC 9110, section 5.6.2 (a method or a header name): one or more
// letters, digits and "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view text);

// 200-299.
constexpr bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// 500-599: trouble on the server's side, worth trying again later.
constexpr bool is_server_error(std::uint16_t status) {
    return status >= 500 && status <= 599;
}

}  // namespace qv

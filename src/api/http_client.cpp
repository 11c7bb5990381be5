#include "api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"

namespace qv {

namespace {

// Received bytes held for a reader that has not caught up; beyond this the
// connection is paused, so a slow disk never makes the body pile up in memory.
constexpr std::size_t RECEIVE_BUFFER_LIMIT = 1024 * 1024;
// curl's send buffer of a streamed body, which the body source fills in
// place: the one buffer of an upload whatever the file's size, large enough
// that the sending thread wakes about once a megabyte.
constexpr long UPLOAD_BUFFER_BYTES = 1024 * 1024;
// Drivers of streamed bodies kept with their connections for the next
// request; one upload runs at a time.
constexpr std::size_t KEPT_DRIVERS = 2;
// How often a waiting caller runs its watchdog, and how often deadlines are
// looked at while transfers that have one run. Real time: deadlines
// themselves are on the process clock.
constexpr auto WAIT_TICK = std::chrono::milliseconds(25);
// A wait that only a socket, one of curl's own timers or a wake-up ends.
constexpr int WAIT_FOREVER = INT_MAX;

constexpr const char* SHUT_DOWN = "the HTTP client was shut down";

std::once_flag curl_initialised;

bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_credential(std::string_view name) {
    const std::string n = ascii_lower(name);
    return n == "authorization" || n == "apikey" || n == "cookie" || n == "proxy-authorization";
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Whole milliseconds from `now` until `then`, at least 1, at most WAIT_FOREVER.
int wait_ms_until(std::chrono::steady_clock::time_point then,
                  std::chrono::steady_clock::time_point now) {
    if (then <= now) {
        return 1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 1, WAIT_FOREVER));
}
// A parsed absolute http(s) URL.
struct ParsedUrl {
    std::string url;     // normalised
    std::string origin;  // scheme://host:port
};

Result<ParsedUrl> parse_url(const std::string& text, const std::string* base = nullptr) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return fail("out of memory");
    }
    struct Free {
        CURLU* h;
        ~Free() { curl_url_cleanup(h); }
    } free_handle{handle};
    if (base != nullptr && curl_url_set(handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
        return fail("invalid URL");
    }
    if (const CURLUcode code = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
        code != CURLUE_OK) {
        return fail(std::string("not a usable absolute URL (") + curl_url_strerror(code) + ")");
    }
    auto part = [&](CURLUPart which, unsigned int flags) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) {
            return {};
        }
        std::string out(value);
        curl_free(value);
        return out;
    };
    const std::string scheme = ascii_lower(part(CURLUPART_SCHEME, 0));
    if (scheme != "http" && scheme != "https") {
        return fail("unsupported URL scheme \"" + scheme + "\"");
    }
    const std::string host = ascii_lower(part(CURLUPART_HOST, 0));
    if (host.empty()) {
        return fail("URL without a host");
    }
    ParsedUrl parsed;
    parsed.url = part(CURLUPART_URL, 0);
    parsed.origin = scheme + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parsed;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool is_http_token(std::string_view text) {
    // ASCII letters and digits only, whatever the locale.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

class HttpDriver;

// One request from send until its last byte is read. The fields under
// `mutex` are shared by the caller and the driving thread; the hop fields
// belong to the driving thread alone.
class HttpTransfer {
  public:
    HttpTransfer() = default;
    ~HttpTransfer();

    HttpRequest request;
    std::string origin;  // of request.url: where credentials may go
    std::optional<std::uint64_t> deadline_ms;
    std::shared_ptr<HttpClient::Loop> loop;
    // A streamed body's own driver, run by the caller; none while the shared
    // loop runs the transfer (or once the driver went back to be kept).
    std::unique_ptr<HttpDriver> driver;

    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool finished = false;
    std::string error;  // when finished: empty on success
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    std::string url;
    bool left_origin = false;
    std::string received;
    bool receive_paused = false;
    bool abort_posted = false;

    // The driving thread only: the current hop.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string hop_method;
    std::string hop_url;
    std::string hop_origin;
    bool hop_has_body = false;  // request.body or body_source still sent
    int redirects = 0;
    std::uint16_t hop_status = 0;
    std::vector<HttpHeader> hop_headers;
    std::optional<std::string> redirect_to;
    // The driving thread only, set by the read callback: the body source's
    // error, the request's failure.
    std::string upload_error;
};

// One curl multi handle, the transfers it runs and the connections it keeps
// between them. One thread at a time drives it: the shared loop's thread, or
// the caller of a streamed request.
class HttpDriver {
  public:
    explicit HttpDriver(HttpClient::Options options)
        : options_(std::move(options)), multi_(curl_multi_init()) {}
    ~HttpDriver() {
        end_all(SHUT_DOWN);
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    HttpDriver(const HttpDriver&) = delete;
    HttpDriver& operator=(const HttpDriver&) = delete;

    bool usable() const { return multi_ != nullptr; }
    bool running() const { return !active_.empty(); }
    bool has_deadlines() const;

    void start(const std::shared_ptr<HttpTransfer>& transfer) { start_hop(transfer); }
    // Ends a transfer still under way with the text.
    void abort(const std::shared_ptr<HttpTransfer>& transfer, const std::string& text);
    // Lets a connection paused for a reader that caught up receive again.
    void resume_receive(HttpTransfer& t);
    // Moves every transfer as far as its sockets allow; ends what is done.
    void perform();
    // Sleeps until a socket is ready, a curl timer is due, wake() is called
    // or timeout_ms pass.
    void wait(int timeout_ms) { curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr); }
    void wake() { curl_multi_wakeup(multi_); }
    void end_all(const std::string& text);
    // Closes every kept connection, with a fresh multi handle; only while
    // nothing runs. False when no handle could be made.
    bool drop_connections() {
        CURLM* fresh = curl_multi_init();
        if (fresh == nullptr) {
            return false;
        }
        curl_multi_cleanup(multi_);
        multi_ = fresh;
        return true;
    }

  private:
    void check_deadlines() {
        if (active_.empty()) {
            return;
        }
        const std::uint64_t now = process_clock().mono_ms();
        std::vector<std::shared_ptr<HttpTransfer>> expired;
        for (const auto& [easy, transfer] : active_) {
            if (transfer->deadline_ms && now >= *transfer->deadline_ms) {
                expired.push_back(transfer);
            }
        }
        for (const auto& transfer : expired) {
            const auto limit = transfer->request.time_limit->count();
            finish(transfer, "no complete answer within " + std::to_string(limit / 1000) + " s");
        }
    }

    void start_hop(const std::shared_ptr<HttpTransfer>& transfer) {
        HttpTransfer& t = *transfer;
        CURL* easy = curl_easy_init();
        if (easy == nullptr) {
            finish_unstarted(t, "the request could not be created");
            return;
        }
        t.easy = easy;
        t.error_buffer[0] = '\0';
        t.hop_status = 0;
        t.hop_headers.clear();
        t.redirect_to.reset();

        curl_easy_setopt(easy, CURLOPT_URL, t.hop_url.c_str());
        const char* protocols = t.request.https_only ? "https" : "http,https";
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        if (!t.request.ca_file.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, t.request.ca_file.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see hop_done
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options_.idle_connection_age.count()));
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpDriver::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpDriver::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

        const bool in_memory = t.hop_has_body && t.request.body.has_value();
        const bool streamed = t.hop_has_body && !in_memory;
        bool has_content_type = false;
        bool has_expect = false;
        const bool same_origin = t.hop_origin == t.origin;
        for (const HttpHeader& header : t.request.headers) {
            const std::string name = ascii_lower(header.name);
            if (name == "content-length" || (!same_origin && is_credential(name))) {
                continue;
            }
            if (!t.hop_has_body && name == "content-type") {
                continue;
            }
            has_content_type = has_content_type || name == "content-type";
            has_expect = has_expect || name == "expect";
            const std::string line =
                header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        if (!has_expect) {
            // No 100-continue round trip: the service and storage take the body at once.
            t.header_list = curl_slist_append(t.header_list, "Expect:");
        }

        if (in_memory) {
            if (!has_content_type) {
                // curl would add a form content type of its own.
                t.header_list = curl_slist_append(t.header_list, "Content-Type:");
            }
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t.request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request.body->data());
            if (t.hop_method != "POST") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.hop_method.c_str());
            }
        } else if (streamed) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpDriver::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
            if (t.request.body_length) {
                curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                                 static_cast<curl_off_t>(*t.request.body_length));
            }
            if (t.hop_method != "PUT") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.hop_method.c_str());
            }
        } else if (t.hop_method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (t.hop_method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (t.hop_method == "POST") {
            if (!has_content_type) {
                t.header_list = curl_slist_append(t.header_list, "Content-Type:");
            }
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.hop_method.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            release_hop(t);
            finish_unstarted(t, "the request could not be started");
            return;
        }
        active_[easy] = transfer;
    }

    // Ends the current hop and either starts the next one or finishes.
    void hop_done(CURL* easy, CURLcode result) {
        const auto found = active_.find(easy);
        if (found == active_.end()) {
            return;
        }
        const std::shared_ptr<HttpTransfer> transfer = found->second;
        HttpTransfer& t = *transfer;
        if (result != CURLE_OK) {
            // A body source that failed stopped the transfer from the read
            // callback: its own text is the answer.
            std::string error =
                result == CURLE_ABORTED_BY_CALLBACK ? t.upload_error : std::string();
            if (error.empty()) {
                error = t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                  : curl_easy_strerror(result);
            }
            finish(transfer, error);
            return;
        }
        if (!t.redirect_to) {
            finish(transfer, {});
            return;
        }
        if (t.redirects >= options_.max_redirects) {
            finish(transfer,
                   "more than " + std::to_string(options_.max_redirects) + " redirects in a row");
            return;
        }
        const Result<ParsedUrl> next = parse_url(*t.redirect_to, &t.hop_url);
        if (!next) {
            finish(transfer, "redirect to an address that cannot be used: " + next.error());
            return;
        }
        if (t.request.https_only && next->origin.rfind("https://", 0) != 0) {
            finish(transfer, "redirect to an address that is not https");
            return;
        }
        const std::uint16_t status = t.hop_status;
        active_.erase(found);
        curl_multi_remove_handle(multi_, easy);
        release_hop(t);
        ++t.redirects;
        t.hop_url = next->url;
        t.hop_origin = next->origin;
        if ((status == 303 && t.hop_method != "HEAD") ||
            ((status == 301 || status == 302) && t.hop_method == "POST")) {
            t.hop_method = "GET";
            t.hop_has_body = false;
        }
        start_hop(transfer);
    }

    void release_hop(HttpTransfer& t) {
        if (t.easy != nullptr) {
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
    }

    void finish(const std::shared_ptr<HttpTransfer>& transfer, const std::string& error) {
        HttpTransfer& t = *transfer;
        if (t.easy != nullptr) {
            active_.erase(t.easy);
            curl_multi_remove_handle(multi_, t.easy);
        }
        release_hop(t);
        finish_unstarted(t, error);
    }

  public:
    static void finish_unstarted(HttpTransfer& t, const std::string& error) {
        {
            std::lock_guard lock(t.mutex);
            if (t.finished) {
                return;
            }
            t.finished = true;
            t.error = error;
        }
        t.cv.notify_all();
    }

  private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        HttpTransfer& t = *static_cast<HttpTransfer*>(user);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t.hop_headers.clear();
            t.hop_status = 0;
            const auto blank = line.find(' ');
            if (blank != std::string_view::npos) {
                unsigned value = 0;
                std::size_t i = blank + 1;
                for (; i < line.size() && i < blank + 4 &&
                       std::isdigit(static_cast<unsigned char>(line[i]));
                     ++i) {
                    value = value * 10 + static_cast<unsigned>(line[i] - '0');
                }
                t.hop_status = static_cast<std::uint16_t>(value);
            }
            return n;
        }
        if (trim(line).empty()) {
            if (t.hop_status >= 100 && t.hop_status < 200) {
                return n;  // an interim answer; the real one follows
            }
            std::optional<std::string> location;
            for (const HttpHeader& header : t.hop_headers) {
                if (ascii_lower(header.name) == "location") {
                    location = header.value;
                }
            }
            // A streamed body cannot be sent twice: follow only the redirects
            // that turn the request into a GET without one.
            const bool streamed = t.hop_has_body && !t.request.body.has_value();
            const bool becomes_get =
                (t.hop_status == 303 && t.hop_method != "HEAD") ||
                ((t.hop_status == 301 || t.hop_status == 302) && t.hop_method == "POST");
            bool away = false;
            if (t.request.follow_redirects && is_redirect(t.hop_status) && location &&
                (!streamed || becomes_get)) {
                const Result<ParsedUrl> next = parse_url(*location, &t.hop_url);
                away = t.request.stay_on_origin && next && next->origin != t.origin;
                if (!away) {
                    t.redirect_to = location;
                    return n;
                }
            }
            {
                std::lock_guard lock(t.mutex);
                t.status = t.hop_status;
                t.headers = t.hop_headers;
                t.url = t.hop_url;
                t.left_origin = away;
                t.answered = true;
            }
            t.cv.notify_all();
            return n;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t.hop_headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
        }
        return n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        HttpTransfer& t = *static_cast<HttpTransfer*>(user);
        const std::size_t n = size * count;
        if (t.redirect_to) {
            return n;  // the body of a redirect is not wanted
        }
        {
            std::lock_guard lock(t.mutex);
            if (t.received.size() >= RECEIVE_BUFFER_LIMIT) {
                t.receive_paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            t.received.append(data, n);
        }
        t.cv.notify_all();
        return n;
    }

    // Runs on the caller's thread, which drives a streamed body: the body
    // source writes straight into curl's send buffer.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);

    HttpClient::Options options_;
    CURLM* multi_;
    std::map<CURL*, std::shared_ptr<HttpTransfer>> active_;
};

HttpTransfer::~HttpTransfer() = default;

bool HttpDriver::has_deadlines() const {
    return std::any_of(active_.begin(), active_.end(),
                       [](const auto& entry) { return entry.second->deadline_ms.has_value(); });
}

void HttpDriver::abort(const std::shared_ptr<HttpTransfer>& transfer, const std::string& text) {
    if (transfer->easy != nullptr) {
        finish(transfer, text);
    }
}

void HttpDriver::resume_receive(HttpTransfer& t) {
    if (t.easy != nullptr) {
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
}

void HttpDriver::perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            hop_done(message->easy_handle, message->data.result);
        }
    }
    check_deadlines();
}

void HttpDriver::end_all(const std::string& text) {
    while (!active_.empty()) {
        const std::shared_ptr<HttpTransfer> transfer = active_.begin()->second;
        finish(transfer, text);
    }
}

std::size_t HttpDriver::on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    HttpTransfer& t = *static_cast<HttpTransfer*>(user);
    const std::size_t room = size * count;
    const Result<std::size_t> given = t.request.body_source(std::span<char>(buffer, room));
    if (!given) {
        t.upload_error = given.error();
        return CURL_READFUNC_ABORT;
    }
    return std::min(*given, room);
}

// The shared loop: one thread driving the requests without a streamed body,
// and the keeper of the drivers streamed requests leave behind.
class HttpClient::Loop {
  public:
    explicit Loop(Options options) : options_(curl_ready(std::move(options))), driver_(options_) {
        if (!driver_.usable()) {
            build_error_ = "http client: the transfer engine could not be created";
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    ~Loop() { stop(); }

    // Ends the loop's transfers and its thread; streamed requests under way
    // go on with their own drivers, which are not kept afterwards.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            if (driver_.usable()) {
                driver_.wake();
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::vector<Kept> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(kept_);
    }

    const std::string& build_error() const { return build_error_; }

    enum class Command { Start, Abort, ResumeReceive };

    void post(Command command, std::shared_ptr<HttpTransfer> transfer, std::string text = {}) {
        {
            // Under the lock: the loop may replace the multi handle.
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                commands_.push_back({command, std::move(transfer), std::move(text)});
                driver_.wake();
                return;
            }
        }
        HttpDriver::finish_unstarted(*transfer, SHUT_DOWN);
    }

    // A driver for a streamed request, with the connections the last one
    // kept; none once the client is shut down or when none can be made.
    std::unique_ptr<HttpDriver> take_driver() {
        std::vector<Kept> aged;
        std::unique_ptr<HttpDriver> taken;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return nullptr;
            }
            take_aged(std::chrono::steady_clock::now(), aged);
            if (!kept_.empty()) {
                taken = std::move(kept_.back().driver);
                kept_.pop_back();
            }
        }
        if (!taken) {
            taken = std::make_unique<HttpDriver>(options_);
        }
        return taken->usable() ? std::move(taken) : nullptr;
    }

    // Keeps a driver whose transfer ended, with its connections, until the
    // idle age passes; the loop closes it then.
    void keep_driver(std::unique_ptr<HttpDriver> driver) {
        if (!driver || driver->running()) {
            return;
        }
        std::vector<Kept> dropped;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        kept_.push_back({std::move(driver), std::chrono::steady_clock::now()});
        if (kept_.size() > KEPT_DRIVERS) {
            dropped.push_back(std::move(kept_.front()));
            kept_.erase(kept_.begin());
        }
        driver_.wake();  // so the loop's sleep ends when this one ages
    }

  private:
    // Passes the options through once curl is initialised, before any handle.
    static Options curl_ready(Options options) {
        std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        return options;
    }

    struct Posted {
        Command command;
        std::shared_ptr<HttpTransfer> transfer;
        std::string text;
    };
    struct Kept {
        std::unique_ptr<HttpDriver> driver;
        std::chrono::steady_clock::time_point since;
    };

    // Moves the kept drivers idle for their age into `aged`. Under mutex_.
    void take_aged(std::chrono::steady_clock::time_point now, std::vector<Kept>& aged) {
        const auto young = std::stable_partition(kept_.begin(), kept_.end(), [&](const Kept& k) {
            return now - k.since >= options_.idle_connection_age;
        });
        std::move(kept_.begin(), young, std::back_inserter(aged));
        kept_.erase(kept_.begin(), young);
    }

    // Sleeps without a timer when nothing runs and no connection waits for
    // its idle age: an idle application costs no wake-ups here.
    void run() {
        using Clock = std::chrono::steady_clock;
        auto last_activity = Clock::now();
        bool connections_kept = false;
        for (;;) {
            std::vector<Posted> commands;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    break;
                }
                commands.swap(commands_);
            }
            for (Posted& posted : commands) {
                handle(posted);
            }
            driver_.perform();

            const auto now = Clock::now();
            std::optional<Clock::time_point> wake_at;
            const auto earlier = [&wake_at](Clock::time_point at) {
                wake_at = wake_at ? std::min(*wake_at, at) : at;
            };
            std::vector<Kept> aged;  // closed outside the lock
            {
                std::lock_guard lock(mutex_);
                take_aged(now, aged);
                for (const Kept& kept : kept_) {
                    earlier(kept.since + options_.idle_connection_age);
                }
            }
            aged.clear();
            if (driver_.running()) {
                last_activity = now;
                connections_kept = true;
            } else if (connections_kept) {
                if (now - last_activity >= options_.idle_connection_age) {
                    // Nothing ran for the idle age: every kept connection is
                    // that old, so close them all with the pool.
                    std::lock_guard lock(mutex_);
                    connections_kept = false;
                    if (driver_.drop_connections()) {
                        // A wake-up meant for the old handle is gone: look at
                        // the commands again before sleeping.
                        continue;
                    }
                } else {
                    earlier(last_activity + options_.idle_connection_age);
                }
            }
            int wait_ms =
                driver_.has_deadlines() ? static_cast<int>(WAIT_TICK.count()) : WAIT_FOREVER;
            if (wake_at) {
                wait_ms = std::min(wait_ms, wait_ms_until(*wake_at, now));
            }
            driver_.wait(wait_ms);
        }
        driver_.end_all(SHUT_DOWN);
        std::lock_guard lock(mutex_);
        for (Posted& posted : commands_) {
            HttpDriver::finish_unstarted(*posted.transfer, SHUT_DOWN);
        }
        commands_.clear();
    }

    void handle(Posted& posted) {
        switch (posted.command) {
            case Command::Start:
                driver_.start(posted.transfer);
                break;
            case Command::Abort:
                driver_.abort(posted.transfer, posted.text);
                break;
            case Command::ResumeReceive:
                driver_.resume_receive(*posted.transfer);
                break;
        }
    }

    Options options_;
    std::string build_error_;
    HttpDriver driver_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Posted> commands_;
    std::vector<Kept> kept_;
    bool stopping_ = false;
};

namespace {

// Gives a streamed request's driver back to be kept, once its transfer ended.
void release_driver(HttpTransfer& t) {
    if (t.driver) {
        t.loop->keep_driver(std::move(t.driver));
    }
}

// Waits for `done` on a transfer of the shared loop, running the watchdog
// about every tick when there is one. Called and returns with `lock` held.
template <typename Done>
void wait_on_loop(const std::shared_ptr<HttpTransfer>& transfer, std::unique_lock<std::mutex>& lock,
                  Done done) {
    HttpTransfer& t = *transfer;
    while (!done()) {
        if (!t.request.watchdog || t.abort_posted) {
            t.cv.wait(lock);
            continue;
        }
        t.cv.wait_for(lock, WAIT_TICK);
        if (done() || t.abort_posted) {
            continue;
        }
        lock.unlock();
        std::optional<std::string> stop = t.request.watchdog();
        lock.lock();
        if (stop && !t.abort_posted) {
            t.abort_posted = true;
            lock.unlock();
            t.loop->post(HttpClient::Loop::Command::Abort, transfer, *stop);
            lock.lock();
        }
    }
}

// Drives a streamed request on the caller's thread until `done` holds,
// running the watchdog about every tick. Called and returns with `lock`
// held; the driver runs without it, as its callbacks take it.
template <typename Done>
void drive(const std::shared_ptr<HttpTransfer>& transfer, std::unique_lock<std::mutex>& lock,
           Done done) {
    using Clock = std::chrono::steady_clock;
    HttpTransfer& t = *transfer;
    auto next_check = Clock::now() + WAIT_TICK;
    while (!done()) {
        HttpDriver& driver = *t.driver;
        lock.unlock();
        driver.perform();
        int wait_ms = driver.has_deadlines() ? static_cast<int>(WAIT_TICK.count()) : WAIT_FOREVER;
        if (t.request.watchdog && driver.running()) {
            const auto now = Clock::now();
            if (now >= next_check) {
                next_check = now + WAIT_TICK;
                if (std::optional<std::string> stop = t.request.watchdog()) {
                    driver.abort(transfer, *stop);
                }
            }
            wait_ms = std::min(wait_ms, wait_ms_until(next_check, now));
        }
        lock.lock();
        if (done()) {
            break;
        }
        lock.unlock();
        driver.wait(wait_ms);
        lock.lock();
    }
}

// Waits for `done` on whichever thread runs the transfer.
template <typename Done>
void wait_for(const std::shared_ptr<HttpTransfer>& transfer, std::unique_lock<std::mutex>& lock,
              Done done) {
    if (transfer->driver) {
        drive(transfer, lock, done);
    } else {
        wait_on_loop(transfer, lock, done);
    }
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        HttpResponse dropped(std::move(*this));
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    if (!transfer_) {
        return;
    }
    HttpTransfer& t = *transfer_;
    bool running = false;
    {
        std::lock_guard lock(t.mutex);
        running = !t.finished && !t.abort_posted;
        t.abort_posted = true;
    }
    if (t.driver) {
        if (running) {
            t.driver->abort(transfer_, "answer dropped");
        }
        release_driver(t);
    } else if (running) {
        t.loop->post(HttpClient::Loop::Command::Abort, transfer_, "answer dropped");
    }
}

std::uint16_t HttpResponse::status() const {
    return transfer_->status;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    std::optional<std::string> value;
    for (const HttpHeader& h : transfer_->headers) {
        if (ascii_lower(h.name) == wanted) {
            value = h.value;
        }
    }
    return value;
}

const std::vector<HttpHeader>& HttpResponse::headers() const {
    return transfer_->headers;
}

const std::string& HttpResponse::url() const {
    return transfer_->url;
}

bool HttpResponse::left_origin() const {
    return transfer_->left_origin;
}

Result<std::string> HttpResponse::read_some() {
    HttpTransfer& t = *transfer_;
    std::unique_lock lock(t.mutex);
    wait_for(transfer_, lock, [&] { return !t.received.empty() || t.finished; });
    if (!t.received.empty()) {
        std::string bytes = std::move(t.received);
        t.received.clear();
        if (t.receive_paused) {
            t.receive_paused = false;
            lock.unlock();
            if (t.driver) {
                t.driver->resume_receive(t);
            } else {
                t.loop->post(HttpClient::Loop::Command::ResumeReceive, transfer_);
            }
        }
        return bytes;
    }
    const std::string error = t.error;
    lock.unlock();
    release_driver(t);
    if (!error.empty()) {
        return fail(error);
    }
    return std::string();
}

Result<std::string> HttpResponse::read_all(std::size_t max_bytes) {
    const std::string too_large = "answer larger than " + std::to_string(max_bytes) + " bytes";
    // A length beyond 64 bits is caught while reading.
    if (const std::optional<std::string> length = header("content-length")) {
        if (const auto announced = parse_u64(*length); announced && *announced > max_bytes) {
            return fail(too_large);
        }
    }
    std::string body;
    for (;;) {
        Result<std::string> bytes = read_some();
        if (!bytes) {
            return bytes;
        }
        if (bytes->empty()) {
            return body;
        }
        if (body.size() + bytes->size() > max_bytes) {
            return fail(too_large);
        }
        body += *bytes;
    }
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : loop_(std::make_shared<Loop>(std::move(options))) {}

HttpClient::~HttpClient() {
    loop_->stop();
}

const std::string& HttpClient::build_error() const {
    return loop_->build_error();
}

Result<HttpResponse> HttpClient::send(HttpRequest request) {
    if (!loop_->build_error().empty()) {
        return fail(loop_->build_error());
    }
    if (!is_http_token(request.method)) {
        return fail("invalid request method");
    }
    for (const HttpHeader& header : request.headers) {
        if (!is_http_token(header.name) || !is_field_value(header.value)) {
            return fail("invalid request header");
        }
    }
    Result<ParsedUrl> url = parse_url(request.url);
    if (!url) {
        return fail(url.error());
    }
    auto transfer = std::make_shared<HttpTransfer>();
    HttpTransfer& t = *transfer;
    t.loop = loop_;
    t.origin = url->origin;
    t.hop_url = url->url;
    t.hop_origin = url->origin;
    t.hop_method = request.method;
    t.hop_has_body = request.body.has_value() || static_cast<bool>(request.body_source);
    if (request.time_limit) {
        t.deadline_ms =
            process_clock().mono_ms() + static_cast<std::uint64_t>(request.time_limit->count());
    }
    t.request = std::move(request);
    if (t.request.body_source && !t.request.body) {
        // The body is read on this thread, never on the shared loop's.
        t.driver = loop_->take_driver();
        if (!t.driver) {
            return fail(SHUT_DOWN);
        }
        t.driver->start(transfer);
    } else {
        loop_->post(Loop::Command::Start, transfer);
    }

    std::unique_lock lock(t.mutex);
    wait_for(transfer, lock, [&] { return t.answered || t.finished; });
    if (t.answered) {
        lock.unlock();
        return HttpResponse(transfer);
    }
    const std::string error = t.error;
    lock.unlock();
    release_driver(t);
    return fail(error);
}

HttpClient& SharedHttpClient::operator*() const {
    // Never destroyed: detached tasks may still use it while the process ends.
    static HttpClient* const client = new HttpClient();
    return *client;
}

}  // namespace qv

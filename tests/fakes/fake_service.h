// An in-process HTTP peer on loopback for tests: answers are scripted per
// method and path, and every request is recorded.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::testing {

class FakeService {
  public:
    struct Request {
        std::string method;
        std::string path;   // without the query
        std::string query;  // without the "?"
        std::string body;
        std::multimap<std::string, std::string> headers;  // names in lower case
        std::string target;   // the request target as sent, still percent-encoded
        int remote_port = 0;  // the client's side of the connection

        std::string header(const std::string& name) const;
    };

    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};  // before answering
        bool hang = false;                   // never answer (until the service stops)
        // Announce the whole body but send only its first partial_body bytes,
        // then close the connection (or, with partial_then_hang, wait until
        // the service stops).
        std::optional<std::size_t> partial_body;
        bool partial_then_hang = false;
        // With partial_body: the Content-Length announced in place of the
        // body's own size.
        std::optional<std::size_t> announced_length;
        // Send the body one byte at a time, this long apart (until the
        // service stops).
        std::chrono::milliseconds trickle{0};
        // Send the body chunked, without a Content-Length.
        bool chunked = false;
    };

    using Handler = std::function<Answer(const Request&)>;

    // Over TLS, with a certificate (and its key) for 127.0.0.1.
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };

    FakeService();
    explicit FakeService(const Tls& tls);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT" (https over TLS)
    std::string base() const;
    int port() const { return port_; }

    // Answers for one route, used in turn; the last one repeats. A route
    // without answers gets 404.
    void on(const std::string& method, const std::string& path, std::vector<Answer> answers);
    void on(const std::string& method, const std::string& path, Handler handler);

    std::vector<Request> requests() const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

  private:
    void start();
    bool stopped() const;
    Answer answer_for(const Request& request);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_ = "http";
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripted_;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    bool stopping_ = false;
};

// A loopback port that refuses every connection while this lives: bound but
// never listening, so no other service can take it meanwhile.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qv::testing

/*
 * Runs a real httplib server on a loopback port in its own thread and answers from what the test
 * has registered. One catch-all handler turns each request into a Request, has answer_for record
 * it and choose an Answer, then plays that answer out, including delays, hangs and cut-off bodies.
 * The server's threads and the test share the record, the routes and the stop flag, all under
 * mutex_. Waits that could last until the service stops poll that flag, so destruction can finish.
 * ClosedPort is the opposite case, an address where nothing listens.
 */
#include "fakes/fake_service.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv::testing {

// Lowers the name because start() stores header names in lower case, so "Content-Type" finds
// "content-type". A missing header gives an empty string, the same as a header sent empty.
std::string FakeService::Request::header(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
    start();
}

FakeService::FakeService(const Tls& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())),
      scheme_("https") {
    // Throws before start(), so no listener thread exists yet that would need joining.
    if (!server_->is_valid()) {
        throw std::runtime_error("fake service: the test certificate cannot be loaded");
    }
    start();
}

void FakeService::start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Request request;
        request.method = req.method;
        request.path = req.path;
        // The path comes without the query, so routes match on the path alone: "/api/jobs?x=1" is
        // looked up as "/api/jobs" and leaves "x=1" here.
        const auto question = req.target.find('?');
        if (question != std::string::npos) {
            request.query = req.target.substr(question + 1);
        }
        request.body = req.body;
        request.target = req.target;
        request.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            request.headers.emplace(lower, value);
        }
        const Answer answer = answer_for(request);
        // Holds this worker until the destructor sets stopping_. The lock is taken afresh on each
        // round and released before the sleep, so other requests and the destructor can get it.
        if (answer.hang) {
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_)
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // This sleep does not watch stopping_, so a service being destroyed waits for the delay to
        // run out.
        if (answer.delay.count() > 0) {
            std::this_thread::sleep_for(answer.delay);
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            res.set_header(name, value);
        }
        // The content setters below need the type as an argument, so a scripted Content-Type is
        // picked out here; JSON is the default.
        std::string type = "application/json";
        for (const auto& [name, value] : answer.headers) {
            if (name == "Content-Type")
                type = value;
        }
        // The body modes are tried in the order trickle, partial_body, chunked, plain; the first
        // one set wins and the others are ignored.
        if (answer.trickle.count() > 0) {
            res.set_content_provider(
                answer.body.size(), type,
                [this, body = answer.body, every = answer.trickle](std::size_t offset, std::size_t,
                                                                   httplib::DataSink& sink) {
                    // Waits before each byte, the first included, so 20 bytes at 50 ms take about
                    // a second. The wait is cut into 5 ms naps to notice a stop early.
                    const auto next = std::chrono::steady_clock::now() + every;
                    while (std::chrono::steady_clock::now() < next) {
                        if (stopped()) {
                            return false;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    return sink.write(body.data() + offset, 1);
                });
            return;
        }
        if (answer.partial_body) {
            // Capped at the body's size so that the provider never reads past its end.
            const std::size_t sent = std::min(*answer.partial_body, answer.body.size());
            const bool hang = answer.partial_then_hang;
            res.set_content_provider(
                answer.announced_length.value_or(answer.body.size()), type,
                [this, body = answer.body, sent, hang](std::size_t offset, std::size_t,
                                                       httplib::DataSink& sink) {
                    // With the body "abcdef" and partial_body 4, six bytes are announced, the
                    // first call writes four, and the next call arrives with offset 4 and falls
                    // through to the wait or the drop.
                    if (offset < sent) {
                        sink.write(body.data() + offset, sent - offset);
                        return true;
                    }
                    while (hang && !stopped()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    return false;  // drops the connection
                });
            return;
        }
        if (answer.chunked) {
            res.set_chunked_content_provider(
                type, [body = answer.body](std::size_t offset, httplib::DataSink& sink) {
                    // The first call sends the whole body as one chunk; the next finds offset at
                    // the end and closes the chunk sequence with done().
                    if (offset < body.size()) {
                        sink.write(body.data() + offset, body.size() - offset);
                    } else {
                        sink.done();
                    }
                    return true;
                });
            return;
        }
        res.set_content(answer.body, type);
    };
    // The pattern matches every path, so requests for unregistered routes also reach answer_for,
    // where they are recorded and get 404.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);
    // A client that keeps its connection open holds the server's stop until
    // the keep-alive time-out: keep that short.
    server_->set_keep_alive_timeout(1);
    // Binding before the thread starts means port_ is set before any request can arrive and needs
    // no lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Construction ends only once the listener runs, so a test can connect straight away.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The flag is set before the server is stopped and the thread joined: a handler in a hang or
// trickle ends only on stopping_, and the join would otherwise wait for it forever.
FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool FakeService::stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::string FakeService::base() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

// A route has either a script or a handler, and the latest call wins. The old handler must be
// erased because answer_for looks at handlers first and would never reach the new script.
void FakeService::on(const std::string& method, const std::string& path,
                     std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    scripted_[{method, path}] = std::deque<Answer>(answers.begin(), answers.end());
    handlers_.erase({method, path});
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{method, path}] = std::move(handler);
    scripted_.erase({method, path});
}

// Records the request before looking for a route, so a handler that calls count() already sees the
// request it is answering.
FakeService::Answer FakeService::answer_for(const Request& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const auto key = std::make_pair(request.method, request.path);
        if (const auto h = handlers_.find(key); h != handlers_.end()) {
            handler = h->second;
        } else if (const auto s = scripted_.find(key); s != scripted_.end() && !s->second.empty()) {
            Answer answer = s->second.front();
            // Keeps the last answer in place: with 503 then 200, the first request removes the 503
            // and every later one copies the 200.
            if (s->second.size() > 1) {
                s->second.pop_front();
            }
            return answer;
        } else {
            return Answer{404, R"({"error":"no such route"})"};
        }
    }
    // Called after the lock is released, because mutex_ is not recursive and a handler may call
    // requests(), count() or on().
    return handler(request);
}

std::vector<FakeService::Request> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeService::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const Request& r) { return r.method == method && r.path == path; }));
}

// Forgets the recorded requests only; routes stay, and so does the place each script has reached.
void FakeService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The zeroed address asks for port 0, so the system picks a free port, and getsockname reads back
// which one. If a step fails, port_ stays 0.
ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

// Closing the socket gives the port back, so base() is refused for certain only while this object
// lives.
ClosedPort::~ClosedPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string ClosedPort::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace qv::testing

/*
 * Drives the HTTP client against fake services and checks both what the caller gets back and what
 * the service recorded. A test registers routes with their answers, builds a request with the
 * small helpers, sends it, and then reads the status, headers and body or compares the recorded
 * requests. Requests come in two kinds, with the body held as text or pulled from a callback, and
 * several tests run both because connections are kept apart for them. A successful send means only
 * that the answer has begun; a failure in the body shows later, when it is read. Most tests share
 * HTTP_CLIENT, so each sets up fresh services of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "api/http_client.h"
#include "fakes/fake_service.h"
#include "fakes/test_support.h"

namespace qv {
namespace {

using testing::ClosedPort;
using testing::FakeService;
using testing::ManualClock;
using testing::ScopedClock;

using Answer = FakeService::Answer;

// The location goes into the header as given, so a test can pass a path such as "/there", to be
// resolved against the request's origin, or a full URL that leads to another origin.
Answer redirect(int status, const std::string& location) {
    return {status, "", {{"Location", location}}};
}

// Sets only the URL. The method stays at the request's default, which the routes registered under
// GET rely on; tests that need another method, headers or a body fill them in afterwards.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// Two services have different origins, so one redirect stays at home and the other leaves. Both
// requests carry the same three headers, which shows that only the change of origin decides which
// are dropped.
TEST(HttpClient, CredentialsGoOnlyToTheOriginTheyWereMeantFor) {
    FakeService service;
    FakeService elsewhere;
    service.on("GET", "/here", {redirect(302, "/there")});
    service.on("GET", "/away", {redirect(302, elsewhere.base() + "/landing")});
    service.on("GET", "/there", {{200, "same"}});
    elsewhere.on("GET", "/landing", {{200, "other"}});

    for (const std::string path : {"/here", "/away"}) {
        HttpRequest request = get(service.base() + path);
        request.headers = {
            {"Authorization", "Bearer secret"}, {"apikey", "anon"}, {"X-Amz-Meta", "kept"}};
        auto answer = HTTP_CLIENT->send(std::move(request));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->status(), 200);
        EXPECT_EQ(answer->read_all().value(), path == "/here" ? "same" : "other");
    }
    // Requests are recorded in order of arrival: /here is 0 and the /there it led to is 1, with
    // /away following in the second round. The index depends on the order of the paths in the
    // loop.
    const auto same = service.requests().at(1);
    EXPECT_EQ(same.path, "/there");
    EXPECT_EQ(same.header("authorization"), "Bearer secret");
    EXPECT_EQ(same.header("apikey"), "anon");
    const auto other = elsewhere.requests().at(0);
    // Authorization and apikey must both be gone after the change of origin, while an ordinary
    // header travels on. Checking the kept one as well rules out a client that simply drops every
    // header.
    EXPECT_EQ(other.header("authorization"), "");
    EXPECT_EQ(other.header("apikey"), "");
    EXPECT_EQ(other.header("x-amz-meta"), "kept");
}

// The chain runs from /r0 to /r11, each step one redirect, so the starting point chooses the
// number of hops.
TEST(HttpClient, FollowsAtMostTenRedirectsAndOnlyToHttp) {
    FakeService service;
    for (int i = 0; i < 11; ++i) {
        service.on("GET", "/r" + std::to_string(i), {redirect(307, "/r" + std::to_string(i + 1))});
    }
    service.on("GET", "/r11", {{200, "end"}});
    service.on("GET", "/file", {redirect(302, "file:///etc/passwd")});
    service.on("GET", "/ftp", {redirect(301, "ftp://127.0.0.1/x")});

    // From /r1 the client follows r1 to r2 and so on up to r10 to r11, which is ten redirects and
    // still allowed. From /r0 it would take eleven, so the send fails instead of handing back the
    // last redirect.
    EXPECT_EQ(HTTP_CLIENT->send(get(service.base() + "/r1"))->read_all().value(), "end");
    EXPECT_FALSE(HTTP_CLIENT->send(get(service.base() + "/r0")).ok());
    EXPECT_FALSE(HTTP_CLIENT->send(get(service.base() + "/file")).ok());
    EXPECT_FALSE(HTTP_CLIENT->send(get(service.base() + "/ftp")).ok());

    // With following switched off, the same route that failed above succeeds: the redirect itself
    // is the answer, with its status and its Location left as the service wrote them.
    HttpRequest unfollowed = get(service.base() + "/r0");
    unfollowed.follow_redirects = false;
    auto answer = HTTP_CLIENT->send(std::move(unfollowed));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status(), 307);
    EXPECT_EQ(answer->header("location"), "/r1");
}

// Each case names the method and body the second request must have. After 301, 302 and 303 the
// POST turns into a GET and loses its body; 307 and 308 repeat the method and the body unchanged.
TEST(HttpClient, RedirectedPostsBecomeGetsExceptUnder307And308) {
    struct Case {
        int status;
        std::string method;
        std::string body;
    };
    const std::vector<Case> cases = {
        {301, "GET", ""},    {302, "GET", ""},    {303, "GET", ""},
        {307, "POST", "{}"}, {308, "POST", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeService service;
        service.on("POST", "/from", {redirect(c.status, "/to")});
        // The target is registered only for the expected method, so a request with the wrong one
        // does not meet this route and its 200.
        service.on(c.method, "/to", {{200, "ok"}});
        HttpRequest request = get(service.base() + "/from");
        request.method = "POST";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = "{}";
        auto answer = HTTP_CLIENT->send(std::move(request));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->status(), 200);
        const auto to = service.requests().at(1);
        EXPECT_EQ(to.method, c.method);
        EXPECT_EQ(to.body, c.body);
    }
}

// Starts from five good requests and spoils one thing in each: a URL without scheme and host, a
// scheme other than HTTP, a method with a space, a header value with a line break, and a header
// name with a space.
TEST(HttpClient, UnusableRequestsFailBeforeReachingTheNetwork) {
    FakeService service;
    std::vector<HttpRequest> requests(5, get(service.base() + "/x"));
    requests[0].url = "/x";
    requests[1].url = "file:///etc/passwd";
    requests[2].method = "GET X";
    requests[3].headers = {{"X-Forged", "a\r\nHost: evil"}};
    requests[4].headers = {{"Bad Name", "v"}};
    for (HttpRequest& request : requests) {
        EXPECT_FALSE(HTTP_CLIENT->send(std::move(request)).ok());
    }
    // A failed send alone could also come from an error after sending. The empty record shows that
    // nothing arrived.
    EXPECT_TRUE(service.requests().empty());
}

TEST(HttpClient, StreamsARequestBodyBlockByBlock) {
    FakeService service;
    service.on("PATCH", "/upload", {{204, ""}});
    std::string sent;
    int blocks = 0;
    HttpRequest request = get(service.base() + "/upload");
    request.method = "PATCH";
    request.body_length = 3 * 300'000;
    // The source is called again and again; it fills the span and returns how many bytes it wrote,
    // and zero means the end. The blocks consist of 'a', 'b' and 'c' in turn, so a lost or swapped
    // block changes the body. Three full blocks of 300,000 give the 900,000 declared as the
    // length.
    request.body_source = [&](std::span<char> into) -> Result<std::size_t> {
        if (blocks == 3) {
            return std::size_t{0};
        }
        const std::string block(std::min<std::size_t>(300'000, into.size()),
                                static_cast<char>('a' + blocks++));
        std::copy(block.begin(), block.end(), into.begin());
        sent += block;
        return block.size();
    };
    auto answer = HTTP_CLIENT->send(std::move(request));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status(), 204);
    const auto seen = service.requests().at(0);
    EXPECT_EQ(seen.header("content-length"), "900000");
    EXPECT_TRUE(seen.body == sent);
}

TEST(HttpClient, AStreamedBodyLongerThanTheSendBufferArrivesInOrder) {
    // Uneven pieces, some of a single byte, over many turns of the buffer.
    FakeService service;
    service.on("PUT", "/object", {{200, ""}});
    std::string body(9'000'001, '\0');
    // The pattern repeats only every 253 bytes, so bytes that are dropped, doubled or moved by
    // another distance spoil the comparison. For example, byte 0 is 0 and byte 1 is 7919 % 253 =
    // 76.
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 7919) % 253);
    }
    std::size_t pos = 0;
    int calls = 0;
    HttpRequest request = get(service.base() + "/object");
    request.method = "PUT";
    request.body_length = body.size();
    request.body_source = [&](std::span<char> into) -> Result<std::size_t> {
        // Calls 5, 10, 15 and so on give a single byte and the others up to 100,003, so pieces do
        // not line up with round buffer sizes. The minimum also keeps within the span and the rest
        // of the body, and gives 0 once everything is sent.
        const std::size_t want = ++calls % 5 == 0 ? 1 : 100'003;
        const std::size_t n = std::min({want, into.size(), body.size() - pos});
        std::copy_n(body.data() + pos, n, into.begin());
        pos += n;
        return n;
    };
    auto answer = HTTP_CLIENT->send(std::move(request));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status(), 200);
    const auto seen = service.requests().at(0);
    EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
    EXPECT_TRUE(seen.body == body);
}

// A body from a source can be read only once, so there is nothing left to send to the new place.
// This holds even for 301 and 302, where a POST with a body held as text would be followed as a
// GET.
TEST(HttpClient, AStreamedBodyIsNeverSentTwiceOnARedirect) {
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        FakeService service;
        service.on("PUT", "/a", {redirect(status, "/b")});
        service.on("PUT", "/b", {{200, ""}});
        HttpRequest request = get(service.base() + "/a");
        request.method = "PUT";
        request.body_length = 5;
        bool given = false;
        request.body_source = [&](std::span<char> into) -> Result<std::size_t> {
            if (given)
                return std::size_t{0};
            given = true;
            return static_cast<std::size_t>(std::copy_n("hello", 5, into.begin()) - into.begin());
        };
        auto answer = HTTP_CLIENT->send(std::move(request));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->status(), status);  // handed back, not followed
        EXPECT_EQ(service.count("PUT", "/b"), 0u);
    }
}

// The source delivers 1,000 of the declared 1,000,000 bytes and then fails. The caller must get
// exactly the source's own text, not some connection error caused by the abort, and must get it in
// each of the 50 rounds.
TEST(HttpClient, ABodyThatStopsAbortsTheRequestWithItsText) {
    FakeService service;
    service.on("PUT", "/object", {{200, ""}});
    for (int round = 0; round < 50; ++round) {
        bool first = true;
        HttpRequest request = get(service.base() + "/object");
        request.method = "PUT";
        request.body_length = 1'000'000;
        request.body_source = [&](std::span<char> into) -> Result<std::size_t> {
            if (first) {
                first = false;
                std::fill_n(into.begin(), 1000, 'x');
                return std::size_t{1000};
            }
            return fail("paused");
        };
        auto answer = HTTP_CLIENT->send(std::move(request));
        ASSERT_FALSE(answer.ok());
        ASSERT_EQ(answer.error(), "paused") << "round " << round;
    }
}

// The body has 400,000 digits and 3 MiB of 'z', 3,545,728 bytes together. As one read may give at
// most 2 MiB, at least two are needed. The header lookup also shows that the case of names does
// not matter.
TEST(HttpClient, ALargeAnswerStreamsThroughABoundedBuffer) {
    FakeService service;
    std::string body;
    for (int i = 0; i < 400'000; ++i) {
        body += std::to_string(i % 10);
    }
    body += std::string(3 * 1024 * 1024, 'z');
    service.on("GET", "/video", {{200, body, {{"Content-Type", "video/mp4"}}}});
    auto answer = HTTP_CLIENT->send(get(service.base() + "/video"));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->header("CONTENT-TYPE"), "video/mp4");
    std::string received;
    for (;;) {
        auto bytes = answer->read_some();
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        // An empty piece without an error marks the end of the body; a broken transfer would fail
        // the check above instead.
        if (bytes->empty()) {
            break;
        }
        EXPECT_LE(bytes->size(), 2u * 1024 * 1024);
        received += *bytes;
    }
    EXPECT_TRUE(received == body);
}

// A PATCH with a streamed body, as an upload sends it.
HttpRequest streamed_patch(const std::string& url) {
    HttpRequest request = get(url);
    request.method = "PATCH";
    request.body_length = 5;
    // The flag is shared because the source outlives this function, and copies of the source must
    // agree on whether the body was already given.
    auto given = std::make_shared<bool>(false);
    request.body_source = [given](std::span<char> into) -> Result<std::size_t> {
        if (*given) {
            return std::size_t{0};
        }
        *given = true;
        return static_cast<std::size_t>(std::copy_n("hello", 5, into.begin()) - into.begin());
    };
    return request;
}

TEST(HttpClient, KeepsConnectionsForTheNextRequest) {
    // Requests with a streamed body run on their caller's thread with
    // connections of their own; those are kept too.
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed);
        FakeService service;
        service.on("GET", "/a", {{200, "1"}});
        service.on("PATCH", "/a", {{200, "1"}});
        for (int i = 0; i < 3; ++i) {
            HttpRequest request =
                streamed ? streamed_patch(service.base() + "/a") : get(service.base() + "/a");
            // The answer is read to its end before the next request goes out, so its connection is
            // free to be used again.
            EXPECT_EQ(HTTP_CLIENT->send(std::move(request))->read_all().value(), "1");
        }
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 3u);
        // The client's port identifies the connection: the same port on all three requests means
        // that one connection served them.
        EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
        EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
        if (streamed) {
            EXPECT_EQ(seen[2].body, "hello");
        }
    }
}

TEST(HttpClient, ClosesConnectionsIdleForTheirAge) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed);
        FakeService service;
        service.on("GET", "/a", {{200, "1"}});
        service.on("PATCH", "/a", {{200, "1"}});
        HttpClient::Options options;
        // With an age of zero, a connection is already too old when the next request wants it. The
        // test uses a client of its own so that the shared one keeps its settings.
        options.idle_connection_age = std::chrono::seconds(0);
        HttpClient client(options);
        for (int i = 0; i < 2; ++i) {
            HttpRequest request =
                streamed ? streamed_patch(service.base() + "/a") : get(service.base() + "/a");
            EXPECT_EQ(client.send(std::move(request))->read_all().value(), "1");
        }
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
    }
}

TEST(HttpClient, TheTimeLimitCoversTheBodyToo) {
    // Without auto-advance, time stands still until the test moves it, so the limit cannot pass
    // early. The clock is declared before its installation and therefore outlives it.
    ManualClock clock(false);
    ScopedClock installed(clock);
    FakeService service;
    Answer stalled{200, std::string(1000, 'b')};
    stalled.partial_body = 10;
    stalled.partial_then_hang = true;
    service.on("GET", "/slow", {stalled});
    HttpRequest request = get(service.base() + "/slow");
    request.time_limit = std::chrono::milliseconds(60'000);
    auto answer = HTTP_CLIENT->send(std::move(request));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->read_some().value(), std::string(10, 'b'));
    // The headers and ten bytes arrived in time. Moving the clock by the whole limit must now end
    // the wait for the other 990 bytes, without a real minute passing.
    clock.advance(60'000);
    EXPECT_FALSE(answer->read_all().ok());
}

TEST(HttpClient, AWatchdogEndsAHungRequest) {
    FakeService service;
    Answer hang;
    hang.hang = true;
    service.on("GET", "/hang", {hang});
    std::atomic<int> checks{0};
    HttpRequest request = get(service.base() + "/hang");
    request.watchdog = [&]() -> std::optional<std::string> {
        // Checks are counted only once the service has seen the request, so the first two let it
        // run on and the third ends it. The returned text becomes the error of the send.
        if (service.count("GET", "/hang") == 1 && ++checks == 3) {
            return "stalled";
        }
        return std::nullopt;
    };
    auto answer = HTTP_CLIENT->send(std::move(request));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "stalled");
}

TEST(HttpClient, ABrokenConnectionIsAnError) {
    const ClosedPort closed_port;
    const std::string closed = closed_port.base();
    EXPECT_FALSE(HTTP_CLIENT->send(get(closed + "/x")).ok());

    FakeService service;
    Answer cut{200, std::string(100, 'c')};
    // The service declares 100 bytes but sends 40. The headers are complete, so the send succeeds,
    // and the early end must come out as a read error rather than as a short body.
    cut.partial_body = 40;
    service.on("GET", "/cut", {cut});
    auto answer = HTTP_CLIENT->send(get(service.base() + "/cut"));
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer->read_all().ok());
}

}  // namespace
}  // namespace qv

/*
 * Runs the request helpers against a local FakeService and pins how a status and body become a
 * value or an ApiError, along with the headers and body bytes that go out. Several tests are
 * tables: a row scripts an answer with service.on, calls one helper and compares the outcome. The
 * fixture points QUORVELLA_API at the fake service for the length of a test, and some tests lay a
 * second ScopedEnv over it to reach a closed port or a malformed base. One test installs a manual
 * clock so that a time limit can be crossed by hand.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/requests.h"
#include "fakes/fake_service.h"
#include "fakes/test_support.h"

namespace qv {
namespace {

using testing::ClosedPort;
using testing::FakeService;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;

using Answer = FakeService::Answer;
using Kind = ApiError::Kind;

// Member order matters: api reads service.base() in its initializer, so service has to be declared
// first, and it is then also destroyed last.
struct RequestsTest : ::testing::Test {
    FakeService service;
    // The base ends in a slash and the paths passed to the helpers begin with one. The delete test
    // reads back the target "/api/lessons/local/j1", so the two slashes must be merged when the
    // address is built.
    ScopedEnv api{"QUORVELLA_API", service.base() + "/"};
};

// A 200 or 204 is a success even if the body is empty, malformed, too long or followed by a second
// value; the result is then JSON null. Other statuses give one error: 401 signed out, 402 free
// limit, 500 and 503 server trouble, and the rest a text with path and status. 600 belongs to the
// rest, so server trouble ends below it.
TEST_F(RequestsTest, PostMapsEveryAnswerToAValueOrOneError) {
    struct Case {
        Answer answer;
        // An ordered_json(nullptr) in here is a present value, meaning success with JSON null,
        // while {} leaves the optional empty and means that the call must fail.
        std::optional<nlohmann::ordered_json> value;  // else the error below
        ApiError error;
        // Left empty, the text is not checked at all; it does not mean that an empty text is
        // expected.
        std::string shown;
    };
    // In the 402 rows the service's own message is used when "error" is a string, even an empty
    // one. With a body that is no JSON, or with a number such as 7, the fixed text "free lessons
    // used" takes its place. A 418 whose "error" is an array likewise ends in an empty message.
    const std::vector<Case> cases = {
        {{200, R"({"id":"j1"})"}, nlohmann::ordered_json{{"id", "j1"}}, {}, ""},
        {{204, ""}, nlohmann::ordered_json(nullptr), {}, ""},
        {{200, "not json"}, nlohmann::ordered_json(nullptr), {}, ""},
        {{200, R"({"a":1} {"b":2})"}, nlohmann::ordered_json(nullptr), {}, ""},
        // Members in the order sent, a later duplicate in the first one's place.
        {{200, R"({"z":1,"a":2,"z":3})"}, nlohmann::ordered_json{{"z", 3}, {"a", 2}}, {}, ""},
        // Larger than any answer of the service: not read.
        {{200, "\"" + std::string(JSON_ANSWER_LIMIT, 'x') + "\""},
         nlohmann::ordered_json(nullptr),
         {},
         ""},
        {{401, R"({"error":"expired"})"}, {}, ApiError::signed_out(), "signed out"},
        {{402, R"({"error":"3 of 3 used"})"},
         {},
         ApiError::free_limit("3 of 3 used"),
         "free limit: 3 of 3 used"},
        {{402, R"({"error":""})"}, {}, ApiError::free_limit(""), "free limit: "},
        {{402, "<html>"}, {}, ApiError::free_limit("free lessons used"), ""},
        {{402, R"({"error":7})"}, {}, ApiError::free_limit("free lessons used"), ""},
        {{409, R"({"error":"already queued"})"},
         {},
         ApiError::other("/api/jobs 409: already queued", 409),
         ""},
        {{409, ""}, {}, ApiError::other("/api/jobs 409: ", 409), "/api/jobs 409: "},
        {{503, ""}, {}, ApiError::server_trouble(503), "server trouble (503)"},
        {{500, R"({"error":"x"})"}, {}, ApiError::server_trouble(500), ""},
        {{600, ""}, {}, ApiError::other("/api/jobs 600: ", 600), ""},
        {{304, ""}, {}, ApiError::other("/api/jobs 304: ", 304), ""},
        {{418, R"({"error":["no"]})"}, {}, ApiError::other("/api/jobs 418: ", 418), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
        // The same route is scripted again for each row, so the call below meets this row's
        // answer.
        service.on("POST", "/api/jobs", {c.answer});
        const auto result = api_post("tok", "/api/jobs", job_body("r1"));
        if (c.value) {
            // An assertion rather than an expectation, because the next line reads the value,
            // which a failed result does not have.
            ASSERT_TRUE(result.ok()) << result.error().to_string();
            // Comparing the serialized text makes member order count: {"z":3,"a":2} would not
            // match {"a":2,"z":3}.
            EXPECT_EQ(result->dump(), c.value->dump());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            if (!c.shown.empty()) {
                EXPECT_EQ(result.error().to_string(), c.shown);
            }
        }
    }
}

// The caller passes a token and a recording id; queue_job adds the layout option itself. Keys go
// out sorted and without spaces, so "options" stands before "recording_id".
TEST_F(RequestsTest, PostSendsOnlyTheNamedHeadersAndACompactSortedBody) {
    service.on("POST", "/api/jobs", {{200, "{}"}});
    ASSERT_TRUE(queue_job("tok-1", "rec-9").ok());
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    EXPECT_EQ(request.body, R"({"options":{"layout":"studio"},"recording_id":"rec-9"})");
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "Quorvella-Desktop/0.12.2");
    EXPECT_EQ(request.header("accept"), "*/*");
    // The names are gathered into a set and compared as a whole, so a header that the HTTP library
    // adds on its own fails the test just as a missing one does.
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.insert(name);
    }
    // httplib adds the peer's address as pseudo-headers of its own.
    names.erase("remote_addr");
    names.erase("remote_port");
    names.erase("local_addr");
    names.erase("local_port");
    EXPECT_EQ(names, (std::set<std::string>{"accept", "authorization", "content-length",
                                            "content-type", "host", "user-agent"}));
}

// Unlike a post, a get leaves the error body out of its message: 403 with {"error":"no"} gives
// "/api/me 403". A 402 is an ordinary error here, and a good body comes back as the bytes sent,
// without being parsed.
TEST_F(RequestsTest, GetHandsBackTheBodyUnreadAndKnowsNoFreeLimit) {
    struct Case {
        Answer answer;
        std::optional<std::string> body;
        ApiError error;
    };
    const std::vector<Case> cases = {
        {{200, R"({"email":"t@x.org"})"}, R"({"email":"t@x.org"})", {}},
        {{403, R"({"error":"no"})"}, {}, ApiError::other("/api/me 403", 403)},
        {{402, R"({"error":"limit"})"}, {}, ApiError::other("/api/me 402", 402)},
        {{401, ""}, {}, ApiError::signed_out()},
        {{503, ""}, {}, ApiError::server_trouble(503)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.status);
        service.on("GET", "/api/me", {c.answer});
        auto result = api_get("tok", "/api/me");
        if (c.body) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result->status(), c.answer.status);
            EXPECT_EQ(result->read_all().value(), *c.body);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // Looks at the last row's request, the one answered with 503; the token is sent whatever the
    // answer turns out to be.
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer tok");
}

// A 404 is a success because the thing to delete is already absent, which makes repeating a delete
// harmless. A 410 gets no such treatment and stays an error.
TEST_F(RequestsTest, DeleteCountsAMissingThingAsDoneAndNamesItInOtherErrors) {
    struct Case {
        Answer answer;
        std::optional<ApiError> error;  // none: done
    };
    // The errors carry the caller's label, "local job", in place of the path, and are built
    // without the separate status argument that the post and get rows pass.
    const std::vector<Case> cases = {
        {{204, ""}, {}},
        {{200, R"({"ok":true})"}, {}},
        {{404, R"({"error":"gone"})"}, {}},
        {{401, ""}, ApiError::signed_out()},
        {{502, ""}, ApiError::server_trouble(502)},
        {{409, R"({"error":"busy"})"}, ApiError::other("DELETE local job 409")},
        {{410, ""}, ApiError::other("DELETE local job 410")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.status);
        service.on("DELETE", "/api/lessons/local/j1", {c.answer});
        const auto result = api_delete("tok", "/api/lessons/local/j1", "local job",
                                       std::chrono::milliseconds(5'000));
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().to_string();
        }
    }
    const auto seen = service.requests().back();
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.target, "/api/lessons/local/j1");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok");

    const ClosedPort closed_port;
    // Overrides the fixture's address until the end of the test. It is declared after closed_port,
    // so the port object outlives its use.
    ScopedEnv closed("QUORVELLA_API", closed_port.base());
    EXPECT_EQ(
        api_delete("tok", "/api/lessons/local/j", "local job", std::chrono::milliseconds(5'000))
            .error(),
        ApiError::no_network());
}

// The bases lack a scheme, lack a host or name a scheme other than HTTP. They end in the same
// error as a dead network, so callers have one offline case to handle.
TEST_F(RequestsTest, AnAddressThatIsNotAbsoluteFailsOfflineWithoutTraffic) {
    for (const std::string base : {"", "///", "127.0.0.1:1", "ftp://127.0.0.1", "http://"}) {
        SCOPED_TRACE(base);
        ScopedEnv bad("QUORVELLA_API", base);
        EXPECT_EQ(api_post("tok", "/api/jobs", job_body("r")).error(), ApiError::no_network());
        EXPECT_EQ(api_get("tok", "/api/me").error(), ApiError::no_network());
    }
    // The fixture's service is still running, so an empty list shows that the helpers did not fall
    // back to the address set before.
    EXPECT_TRUE(service.requests().empty());
}

// The dividing line is whether a status arrived. Without one the call is offline; with one, the
// status decides the outcome even if the body breaks off.
TEST_F(RequestsTest, NoAnswerIsOfflineButABrokenBodyLetsTheStatusDecide) {
    const ClosedPort closed_port;
    const std::string closed_base = closed_port.base();
    {
        ScopedEnv closed("QUORVELLA_API", closed_base);
        EXPECT_EQ(api_post("tok", "/api/jobs", {}).error(), ApiError::no_network());
        EXPECT_EQ(api_get("tok", "/api/me").error(), ApiError::no_network());
    }

    Answer cut{402, R"({"error":"3 of 3 used"})"};
    // With the body cut short its message cannot be used, so the 402 below yields the fixed text
    // and not "3 of 3 used".
    cut.partial_body = 5;
    service.on("POST", "/api/jobs", {cut});
    EXPECT_EQ(api_post("tok", "/api/jobs", {}).error(), ApiError::free_limit("free lessons used"));
    // The same broken body under a 200 counts as success with JSON null. Callers therefore must
    // not take ok() as proof that usable JSON arrived.
    cut.status = 200;
    service.on("POST", "/api/jobs", {cut});
    const auto value = api_post("tok", "/api/jobs", {});
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(value->is_null());
}

TEST_F(RequestsTest, PostGivesUpOfflineWhenNoStatusArrivesWithinItsLimit) {
    // The clock moves only through advance(), so the limit cannot run out by itself on a slow
    // machine. It is declared before the ScopedClock that installs it and so outlives it.
    ManualClock clock(false);
    ScopedClock installed(clock);
    Answer hang;
    hang.hang = true;
    service.on("POST", "/api/jobs", {hang});
    // The post blocks until it gives up, so it runs on its own thread while this one moves the
    // clock.
    auto result = std::async(std::launch::async, [] { return api_post("tok", "/api/jobs", {}); });
    // The clock may move only once the request has reached the service. Advancing earlier could
    // fall before the call starts measuring, and the limit would then never be reached.
    while (service.count("POST", "/api/jobs") == 0) {
        std::this_thread::yield();
    }
    // One millisecond short of the limit the call must still be waiting; the 100 ms below are real
    // time, which gives a wrong early return the chance to show. The next single millisecond ends
    // it, so the limit itself already counts as expired.
    clock.advance(API_POST_LIMIT.count() - 1);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.advance(1);
    EXPECT_EQ(result.get().error(), ApiError::no_network());
}

// Presigning has three outcomes: a target, no target, or an error. Authentication and server
// failures stay errors, so that they are not mistaken for a service that lacks the route.
TEST_F(RequestsTest, PresignTurnsOnlyAMissingRouteIntoNoTarget) {
    struct Case {
        Answer answer;
        // Outer empty means an error is expected. Outer set with the inner empty means success
        // without a target. Both set means a target, which may itself be JSON null.
        std::optional<std::optional<nlohmann::ordered_json>> target;
        ApiError error;
    };
    using Target = std::optional<nlohmann::ordered_json>;
    // No target comes from 404, from 405 and from a 409 whose message mentions 404. A 409 that
    // says "busy" is an error, so the status alone does not settle it.
    const std::vector<Case> cases = {
        {{200, R"({"url":"https://s/put"})"},
         Target(nlohmann::ordered_json{{"url", "https://s/put"}}),
         {}},
        {{200, ""}, Target(nlohmann::ordered_json(nullptr)), {}},
        {{404, ""}, Target(), {}},
        {{405, R"({"error":"method"})"}, Target(), {}},
        {{409, R"({"error":"upstream said 404"})"}, Target(), {}},
        {{409, R"({"error":"busy"})"},
         {},
         ApiError::other("/api/recordings/r1/presign 409: busy", 409)},
        {{401, ""}, {}, ApiError::signed_out()},
        {{502, ""}, {}, ApiError::server_trouble(502)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
        service.on("POST", "/api/recordings/r1/presign", {c.answer});
        const auto result = presign_recording("tok", "r1", "screen", false);
        if (c.target) {
            ASSERT_TRUE(result.ok()) << result.error().to_string();
            // Presence is compared first, since the dumps below dereference both optionals.
            ASSERT_EQ(result->has_value(), c.target->has_value());
            if (*result) {
                EXPECT_EQ((*result)->dump(), (*c.target)->dump());
            }
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST_F(RequestsTest, AnswersAreTrustedOnlyFromTheServicesOwnOrigin) {
    FakeService elsewhere;
    // These answers are well formed, so a redirect that was followed could pass for a success; the
    // refusal has to come from the origin check.
    elsewhere.on("POST", "/api/recordings",
                 {{200, R"({"recording_id":"r1","uploads":{"screen":{"tus":{}}}})"}});
    elsewhere.on("GET", "/api/me", {{200, R"({"email":"t@x.org"})"}});
    const std::string away = elsewhere.base() + "/api/";
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        service.on("POST", "/api/recordings", {{status, "", {{"Location", away + "recordings"}}}});
        service.on("GET", "/api/me", {{status, "", {{"Location", away + "me"}}}});
        EXPECT_EQ(create_recording("tok", nlohmann::json::object()).error(),
                  ApiError::other("redirected to another host"));
        EXPECT_EQ(api_get("tok", "/api/me").error(), ApiError::other("redirected to another host"));
    }
    // Refusing the answer afterwards would not be enough: the other host must not receive the
    // request in the first place.
    EXPECT_TRUE(elsewhere.requests().empty());

    // A redirect within the origin is followed; a download may go anywhere,
    // and the hop drops the token.
    service.on("GET", "/api/me", {{302, "", {{"Location", "/api/me2"}}}});
    service.on("GET", "/api/me2", {{200, "{}"}});
    EXPECT_TRUE(api_get("tok", "/api/me").ok());
    service.on("GET", "/api/jobs/j1/download", {{302, "", {{"Location", away + "me"}}}});
    // Leaving the origin takes an explicit Redirects::Follow; the calls above, made without it,
    // were refused.
    auto video = api_get("tok", "/api/jobs/j1/download", {}, Redirects::Follow);
    ASSERT_TRUE(video.ok());
    EXPECT_EQ(video->read_all().value(), R"({"email":"t@x.org"})");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].headers.count("authorization"), 0u);
}

TEST_F(RequestsTest, PresignSendsFreshOnlyWhenAskedAndEncodesTheId) {
    service.on("POST", "/api/recordings/r1/presign", {{200, "{}"}});
    ASSERT_TRUE(presign_recording("tok", "r1", "screen", false).ok());
    ASSERT_TRUE(presign_recording("tok", "r1", "screen", true).ok());
    // The id has to stay one path segment. Its slash becomes %2F, the space %20, the question mark
    // %3F and the hash %23, so the id can neither climb to another route nor start a query.
    ASSERT_TRUE(presign_recording("tok", "../a b?c#d", "screen", false).ok());
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, R"({"role":"screen"})");
    EXPECT_EQ(seen[1].body, R"({"fresh":true,"role":"screen"})");
    EXPECT_EQ(seen[2].target, "/api/recordings/..%2Fa%20b%3Fc%23d/presign");
}

// A recording id in text form is required, while the upload target is optional: with "uploads"
// absent or an array, the call succeeds with a null target. The number 7 is not converted to text
// and fails like an empty body.
TEST_F(RequestsTest, CreateRecordingNeedsATextIdAndPassesTheTargetOn) {
    const nlohmann::json metadata = {
        {"title", "Class"},
        {"duration_s", 61.5},
        {"files", {{"screen", {{"name", "a.mp4"}, {"bytes", 10}, {"type", "video/mp4"}}}}}};
    struct Case {
        std::string body;
        std::optional<CreatedRecording> created;
    };
    const std::vector<Case> cases = {
        // The target as sent, "key" before "exists".
        {R"({"recording_id":"r1","uploads":{"screen":{"key":"k","exists":false}}})",
         CreatedRecording{"r1", {{"key", "k"}, {"exists", false}}}},
        {R"({"recording_id":"r2"})", CreatedRecording{"r2", nullptr}},
        {R"({"recording_id":"r3","uploads":[1]})", CreatedRecording{"r3", nullptr}},
        {R"({"recording_id":7})", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.on("POST", "/api/recordings", {{200, c.body}});
        const auto result = create_recording("tok", metadata);
        if (c.created) {
            ASSERT_TRUE(result.ok()) << result.error().to_string();
            EXPECT_EQ(result->recording_id, c.created->recording_id);
            EXPECT_EQ(result->target.dump(), c.created->target.dump());
        } else {
            EXPECT_EQ(result.error(), ApiError::other("no recording_id"));
        }
    }
    // The metadata was written title first, but goes out with sorted keys and with
    // "resumable":true added by create_recording.
    EXPECT_EQ(service.requests().back().body,
              R"({"duration_s":61.5,"files":{"screen":{"bytes":10,"name":"a.mp4",)"
              R"("type":"video/mp4"}},"resumable":true,"title":"Class"})");
    // An empty 402 must keep its kind on the way through create_recording, and not turn into the
    // "no recording_id" error.
    service.on("POST", "/api/recordings", {{402, ""}});
    EXPECT_EQ(create_recording("tok", metadata).error().kind, Kind::FreeLimit);
}

// Codes without an entry, such as 299 and 999, keep their number and get a fixed placeholder
// phrase.
TEST(ReasonPhrase, ComesFromOurOwnTable) {
    EXPECT_EQ(status_with_reason(403), "403 Forbidden");
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
    EXPECT_EQ(status_with_reason(999), "999 <unknown status code>");
}

}  // namespace
}  // namespace qv

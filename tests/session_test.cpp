/*
 * Runs fresh_session against a local fake auth service, with a manual clock and a state directory
 * on disk, to pin down when a stored session is renewed, kept or dropped. A typical test saves a
 * session, sets the service's answer, calls fresh_session and then compares four things: the
 * result, the session in memory, the session on disk and the log lines. Later tests add threads,
 * redirects and changes made while a request is out. The last test checks the parser of the
 * refresh answer without a context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "api/session.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"

namespace qv {
namespace {

using testing::ClosedPort;
using testing::FakeService;
using testing::FakeShell;
using testing::log_texts;
using testing::ManualClock;
using testing::ScopedClock;
using testing::TempDir;

using Answer = FakeService::Answer;

constexpr std::int64_t NOW = 1'700'000'000;
const std::string TOKEN_PATH = "/auth/v1/token";

struct SessionTest : testing::CtxTest {
    // The clock takes milliseconds while expires_at counts seconds, hence the factor of 1000. A
    // token with expires_at equal to NOW has 0 seconds left and is due for a refresh.
    SessionTest() : testing::CtxTest({.manual_clock = true, .wall_ms = NOW * 1000}) {}

    FakeService auth;

    // The address ends in two extra slashes on purpose. The request must still go to a path with
    // one leading slash, and the address must come back unchanged in the renewed session.
    Session stored(std::uint64_t expires_at) const {
        return Session{"access-secret-1",  "refresh-secret-1", expires_at,
                       auth.base() + "//", "anon-key",         "t@x.org"};
    }

    // The context over a state saved on disk first.
    void make(std::optional<Session> session) {
        // Saving first gives session_on_disk a real file to read, so a test can tell a change that
        // reached the disk from one made in memory alone. A failed ASSERT here leaves only this
        // function, not the calling test.
        State state;
        state.session = std::move(session);
        ASSERT_TRUE(save_state(dir.path(), state).ok());
        testing::CtxTest::make(std::move(state));
    }

    // The lock lasts for this one expression and the session is returned as a copy, so callers
    // compare values without holding the State lock.
    std::optional<Session> session_now() { return ctx->state.lock()->session; }
    std::optional<Session> session_on_disk() { return load_state(dir.path()).session; }
    std::size_t refreshes() const { return auth.count("POST", TOKEN_PATH); }
};

TEST_F(SessionTest, NoSessionIsSignedOutWithoutARequestOrALine) {
    // Signed out is an ordinary state: the caller gets the error, but nothing is sent and nothing
    // is logged.
    make(std::nullopt);
    EXPECT_EQ(fresh_session(*ctx).error(), ApiError::signed_out());
    EXPECT_FALSE(ctx_session(*ctx).has_value());
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(log_texts(dir.path()).empty());
}

TEST_F(SessionTest, RefreshesOnlyWithinTheMarginOrWhenForced) {
    struct Case {
        std::int64_t wall_secs;
        std::uint64_t expires_at;
        bool forced;
        bool refreshes;
    };
    // The margin is 120 seconds and includes its end: 121 seconds left keeps the token, 120 renews
    // it. With the clock at -5, expiry 120 is the telling case: unclamped, 125 seconds would be
    // left and no refresh would follow, but counted from 0 there are 120.
    const std::vector<Case> cases = {
        {NOW, NOW + 121, false, false}, {NOW, NOW + 120, false, true}, {NOW, NOW - 5, false, true},
        {NOW, NOW + 3600, true, true},  {-5, 121, false, false},  // before 1970 counts as 0
        {-5, 120, false, true},
    };
    // The one listed answer serves every refresh in the loop, so it is set once, outside it.
    auth.on("POST", TOKEN_PATH,
            {{200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wall_secs) + " " + std::to_string(c.expires_at));
        clock.set_wall_ms(c.wall_secs * 1000);
        make(stored(c.expires_at));
        // Set after make, which puts a new context in place. The forced case has an hour left, so
        // the flag alone causes its refresh.
        ctx->force_refresh = c.forced;
        // The service outlives the turn of the loop, so its record is emptied to make the count
        // below belong to this case.
        auth.clear_requests();
        const auto session = fresh_session(*ctx);
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(refreshes(), c.refreshes ? 1u : 0u);
        EXPECT_EQ(session->access_token, c.refreshes ? "a2" : "access-secret-1");
        // A forced refresh uses up the flag. If it stayed set, the next call would refresh again
        // however long the new token had left.
        EXPECT_FALSE(ctx->force_refresh.load());
    }
}

TEST_F(SessionTest, ASuccessfulRefreshStoresTheNewTokensAndExpiry) {
    struct Case {
        std::string body;
        std::uint64_t expires_at;
    };
    // An absolute expires_at wins over expires_in, a null counts as absent, and with neither the
    // token is given 3600 seconds. Unknown members such as user are ignored. The array form goes
    // by position: access token, refresh token, expires_at, expires_in, so null and 42 give NOW +
    // 42.
    const std::vector<Case> cases = {
        {R"({"access_token":"a2","refresh_token":"r2","expires_in":600})", NOW + 600},
        {R"({"access_token":"a2","refresh_token":"r2","expires_at":1800000000})", 1'800'000'000},
        {R"({"access_token":"a2","refresh_token":"r2","expires_at":1800000000,"expires_in":5})",
         1'800'000'000},
        {R"({"access_token":"a2","refresh_token":"r2","expires_at":null,"expires_in":5})", NOW + 5},
        {R"({"access_token":"a2","refresh_token":"r2","user":{}})", NOW + 3600},
        {R"(["a2","r2",null,42])", NOW + 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        make(stored(NOW));
        auth.on("POST", TOKEN_PATH, {{200, c.body}});
        const auto session = fresh_session(*ctx);
        ASSERT_TRUE(session.ok()) << session.error().to_string();
        // Only the two tokens and the expiry come from the answer. Address, key and e-mail are
        // carried over from the old session, down to the extra slashes.
        const Session expected{"a2", "r2", c.expires_at, auth.base() + "//", "anon-key", "t@x.org"};
        EXPECT_EQ(*session, expected);
        EXPECT_EQ(session_now(), expected);
        EXPECT_EQ(session_on_disk(), expected);
    }
}

TEST_F(SessionTest, TheRefreshRequestGoesToTheAuthServiceWithItsKeyOnly) {
    make(stored(NOW));
    auth.on("POST", TOKEN_PATH, {{200, R"({"access_token":"a2","refresh_token":"r2"})"}});
    ASSERT_TRUE(fresh_session(*ctx).ok());
    const auto request = auth.requests().at(0);
    // The stored address ends in "//", yet the target starts with a single slash, so the trailing
    // slashes are cut before the path is joined on.
    EXPECT_EQ(request.target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(request.header("apikey"), "anon-key");
    EXPECT_EQ(request.header("authorization"), "");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, R"({"refresh_token":"refresh-secret-1"})");
}

TEST_F(SessionTest, ARefusedRefreshSignsOutAndOtherFailuresKeepTheSession) {
    const ClosedPort closed_port;
    const std::string closed = closed_port.base();
    struct Case {
        std::optional<Answer> answer;  // none: the port is closed
        ApiError result;
        std::vector<std::string> lines;
    };
    // Only 400 and 401 mean that the refresh token is refused and end the session. A 403, a 5xx,
    // an unreadable 200 or a closed port says nothing final about the token, so the session stays
    // for a later try. In the log, a type error may quote the number 7 but not the access token
    // beside it.
    const std::vector<Case> cases = {
        {Answer{400, R"({"error":"invalid_grant"})"},
         ApiError::signed_out(),
         {"session no longer valid; signed out"}},
        {Answer{401, ""}, ApiError::signed_out(), {"session no longer valid; signed out"}},
        {Answer{403, ""},
         ApiError::no_network(),
         {"token refresh failed (token refresh 403 Forbidden); will retry"}},
        {Answer{499, ""},
         ApiError::no_network(),
         {"token refresh failed (token refresh 499 <unknown status code>); will retry"}},
        {Answer{503, ""},
         ApiError::server_trouble(503),
         {"token refresh failed (server trouble (503)); will retry"}},
        {Answer{200, R"({"access_token":"a2"})"},
         ApiError::no_network(),
         {"token refresh failed (token refresh answer: missing field `refresh_token`); will "
          "retry"}},
        {Answer{200, R"({"access_token":"leak-me","refresh_token":7})"},
         ApiError::no_network(),
         {"token refresh failed (token refresh answer: invalid type: integer `7`, expected a "
          "string); will retry"}},
        {std::nullopt, ApiError::no_network(), {"token refresh failed (offline); will retry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        // The turns share one directory, so the old log must go or its lines would be compared
        // with this case's.
        std::filesystem::remove(dir / "quorvella.log");
        Session session = stored(NOW);
        if (c.answer) {
            auth.on("POST", TOKEN_PATH, {*c.answer});
        } else {
            // Only the address in the session decides where the refresh goes, so pointing it at a
            // closed port is enough to be offline.
            session.supabase_url = closed;
        }
        make(session);
        // Each statement takes and releases the ui lock by itself. The values are set so that the
        // checks below can tell "cleared" from "never filled".
        ctx->ui.lock()->lessons = {Lesson{"l1", "Class", "done"}};
        ctx->ui.lock()->account = Account{"t@x.org"};
        ctx->ui.lock()->status_line = "before";

        EXPECT_EQ(fresh_session(*ctx).error(), c.result);
        EXPECT_EQ(log_texts(dir.path()), c.lines);
        // A dropped session must vanish from memory and disk together, empty the lessons and
        // change the status line. The account stays in both outcomes.
        const bool dropped = c.result == ApiError::signed_out();
        EXPECT_EQ(session_now(), dropped ? std::nullopt : std::optional<Session>(session));
        EXPECT_EQ(session_on_disk(), session_now());
        auto ui = ctx->ui.lock();
        EXPECT_EQ(ui->lessons.empty(), dropped);
        EXPECT_TRUE(ui->account.has_value());
        EXPECT_EQ(ui->status_line,
                  dropped ? "Signed out — sign in again to keep uploading" : "before");
    }
}

TEST_F(SessionTest, AnAuthAddressThatIsNotAbsoluteFailsOffline) {
    // None of these has both a scheme and a host, so no request can be made. That counts as being
    // offline, not as a refusal, and the session is not given up for it.
    for (const std::string url : {"", "auth.example", "/relative"}) {
        std::filesystem::remove(dir / "quorvella.log");
        Session session = stored(NOW);
        session.supabase_url = url;
        make(session);
        EXPECT_EQ(fresh_session(*ctx).error(), ApiError::no_network());
        EXPECT_EQ(log_texts(dir.path()),
                  std::vector<std::string>{"token refresh failed (offline); will retry"});
    }
}

TEST_F(SessionTest, ConcurrentCallersShareOneSuccessfulRefresh) {
    make(stored(NOW));
    // Holds the first answer back until the test has seen the request, which keeps the refresh
    // under way while the other callers start.
    std::latch release(1);
    auth.on("POST", TOKEN_PATH, [&](const FakeService::Request&) {
        release.wait();
        return Answer{200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})"};
    });
    // The slots exist before the threads start and the vector does not grow afterwards, so each
    // thread's reference stays valid. They begin as errors, so a slot left unwritten fails the
    // ok() check.
    std::vector<ApiResult<Session>> results(3, ApiError::other(""));
    std::vector<std::thread> callers;
    for (auto& result : results) {
        callers.emplace_back([&] { result = fresh_session(*ctx); });
    }
    // The fake counts a request before its handler returns, so this loop ends while the handler
    // still waits on the latch.
    while (refreshes() == 0) {
        std::this_thread::yield();
    }
    release.count_down();
    for (auto& caller : callers) {
        caller.join();
    }
    // A caller may queue behind the refresh or arrive after it. Either way it finds a token with
    // 3600 seconds left, well over the 120 second margin, and sends nothing.
    EXPECT_EQ(refreshes(), 1u);
    for (const auto& result : results) {
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->access_token, "a2");
        EXPECT_EQ(result->refresh_token, "r2");
    }
}

TEST_F(SessionTest, ConcurrentCallersEachTryWhenTheRefreshFails) {
    make(stored(NOW));
    auth.on("POST", TOKEN_PATH, {{503, ""}});
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        // A failure is not shared. It leaves the old token stored, so the next caller finds it
        // still due and makes its own request: three callers, three requests, three log lines.
        callers.emplace_back([&] { EXPECT_EQ(fresh_session(*ctx).error().status, 503); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(refreshes(), 3u);
    EXPECT_EQ(
        log_texts(dir.path()),
        std::vector<std::string>(3, "token refresh failed (server trouble (503)); will retry"));
    EXPECT_EQ(session_now(), stored(NOW));
}

TEST_F(SessionTest, ARefusedRefreshIsSentOnceHoweverManyCallersWait) {
    auth.on("POST", TOKEN_PATH, [](const FakeService::Request&) {
        // The pause gives the other callers time to queue up behind the first request before it is
        // refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return Answer{401, ""};
    });
    // The race depends on thread timing, so one good round proves little. Each round starts again
    // with a new log, an empty request record and a stored session.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(dir / "quorvella.log");
        auth.clear_requests();
        make(stored(NOW));
        // Others use the State lock meanwhile, so a waiter let in by the
        // refresh lock races whoever drops the refused session.
        std::atomic<bool> finished{false};
        std::thread busy([&] {
            while (!finished.load()) {
                {
                    // The named guard keeps the lock through the sleep. It is held for about 200
                    // of every 250 microseconds, so whoever wants to drop the session usually has
                    // to wait for it.
                    auto state = ctx->state.lock();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        std::vector<ApiResult<Session>> results(4, ApiError::other(""));
        std::vector<std::thread> callers;
        for (auto& result : results) {
            callers.emplace_back([&] { result = fresh_session(*ctx); });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        // Set only after the callers are joined, so the State lock stays contested for as long as
        // they run.
        finished.store(true);
        busy.join();

        // A waiter must find the session already gone when its turn comes. If it still saw the old
        // token it would send it again and log a second line.
        EXPECT_EQ(refreshes(), 1u);
        for (const auto& result : results) {
            EXPECT_EQ(result.error(), ApiError::signed_out());
        }
        EXPECT_EQ(log_texts(dir.path()),
                  std::vector<std::string>{"session no longer valid; signed out"});
        EXPECT_EQ(session_on_disk(), std::nullopt);
        EXPECT_EQ(ctx->ui.lock()->status_line, "Signed out — sign in again to keep uploading");
    }
}

TEST_F(SessionTest, TokensComeOnlyFromTheAuthServiceItself) {
    FakeService elsewhere;
    // This host would hand out valid tokens, so following the redirect would show up both as a
    // success and as a recorded request.
    elsewhere.on("POST", TOKEN_PATH,
                 {{200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})"}});
    // A 307 keeps the method and the body, so a client that followed it would post the refresh
    // token to the other host.
    auth.on(
        "POST", TOKEN_PATH,
        {{307, "", {{"Location", elsewhere.base() + TOKEN_PATH + "?grant_type=refresh_token"}}}});
    make(stored(NOW));
    // The redirect is a failure to retry, not a refusal, so the stored session is kept.
    EXPECT_EQ(fresh_session(*ctx).error(), ApiError::no_network());
    EXPECT_EQ(
        log_texts(dir.path()),
        std::vector<std::string>{"token refresh failed (redirected to another host); will retry"});
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(session_now(), stored(NOW));
}

TEST_F(SessionTest, WhatHappensToTheStoredSessionDuringTheRefreshWins) {
    const Session newer{"a9", "r9", NOW + 9000, "https://auth.example", "k", "n@x.org"};
    struct Case {
        std::string name;
        std::optional<Session> meanwhile;  // stored while the refresh is out
        Answer answer;
    };
    const std::vector<Case> cases = {
        {"sign-out, then new tokens",
         std::nullopt,
         {200, R"({"access_token":"a2","refresh_token":"r2"})"}},
        {"new sign-in, then new tokens",
         newer,
         {200, R"({"access_token":"a2","refresh_token":"r2"})"}},
        {"new sign-in, then refused", newer, {401, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(stored(NOW));
        auth.on("POST", TOKEN_PATH, [&](const FakeService::Request&) {
            // Runs while fresh_session waits for the answer. It can take the State lock only
            // because that lock is not held during the request; holding it there would deadlock
            // this test.
            ctx->state.lock()->session = c.meanwhile;
            return c.answer;
        });
        // The caller gets signed_out even when a newer session is stored: the answer belongs to a
        // token that is no longer current, so it is neither returned nor saved.
        EXPECT_EQ(fresh_session(*ctx).error(), ApiError::signed_out());
        EXPECT_EQ(session_now(), c.meanwhile);
    }
}

TEST_F(SessionTest, SaveStateLockedStoresOnlyOverTheTokenThatWasSent) {
    make(stored(NOW));
    Session renewed = stored(NOW + 3600);
    renewed.refresh_token = "r2";
    // The second argument is the refresh token that was sent. It is compared with the stored one,
    // not with the one in the new session, and a mismatch leaves the stored session as it was.
    EXPECT_FALSE(save_state_locked(*ctx, "some-other-token", renewed));
    EXPECT_EQ(session_now(), stored(NOW));
    EXPECT_EQ(session_on_disk(), stored(NOW));  // saved either way
    EXPECT_TRUE(save_state_locked(*ctx, "refresh-secret-1", renewed));
    EXPECT_EQ(session_on_disk(), renewed);
}

TEST_F(SessionTest, TokensNeverReachTheLog) {
    // The 200 answer has a string in the place of expires_at, so it fails on a type error, whose
    // message could easily quote the token.
    for (const Answer& answer : {Answer{200, R"(["x","refresh-secret-2","access-secret-2",null])"},
                                 Answer{403, ""}, Answer{401, ""}}) {
        make(stored(NOW));
        auth.on("POST", TOKEN_PATH, {answer});
        (void)fresh_session(*ctx);
    }
    // The log is not removed between turns, so this one pass covers the lines of all three
    // answers. Stored and answered tokens alike contain "secret".
    for (const std::string& line : log_texts(dir.path())) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("anon-key"), std::string::npos) << line;
    }
}

TEST(Refreshed, ReadsByTheRecordRules) {
    EXPECT_EQ(read_refreshed(R"({"access_token":"a","refresh_token":"r","expires_at":5})").value(),
              (Refreshed{"a", "r", 5, std::nullopt}));
    // The array form must have its 4 places filled, with null for a missing expiry, whereas the
    // object form may leave both expiry members out.
    EXPECT_EQ(read_refreshed(R"(["a","r"])").error(),
              "invalid length 2, expected struct Refreshed with 4 elements");
    EXPECT_EQ(read_refreshed(R"({"access_token":"a","access_token":"b"})").error(),
              "duplicate field `access_token`");
    // The expiry numbers are unsigned, so -1 makes the whole answer unreadable instead of giving a
    // token that has already expired.
    EXPECT_FALSE(
        read_refreshed(R"({"access_token":"a","refresh_token":"r","expires_in":-1})").ok());
    // Text after the closing brace is refused too, even though the object before it is complete.
    EXPECT_FALSE(read_refreshed(R"({"access_token":"a","refresh_token":"r"} x)").ok());
}

}  // namespace
}  // namespace qv

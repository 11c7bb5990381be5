/*
 * Drives sign-in from opening the browser to storing the session, against a fake HTTP service, a
 * fake shell and a manual clock. A start puts a fresh code in the link and its short form in the
 * UI; polling then posts the full code until a session arrives, the link expires or time runs out.
 * A new session is followed by the account fetch. The signing_in flag tells the tests when the
 * polling is over, after which they read the context, the state file, the log and the recorded
 * requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "api/sign_in.h"
#include "base/tasks.h"
#include "base/wake.h"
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
using testing::ScopedEnv;
using testing::TempDir;

using Answer = FakeService::Answer;

const std::string GAVE_UP = "sign-in: gave up (not approved within 10 minutes)";

// The argument goes in raw before the closing brace, so it is either empty or starts with a comma,
// as the e-mail member below does. Both tokens contain the word secret, which lets one search find
// either of them in the log.
std::string session_json(const std::string& email_member) {
    return R"({"access_token":"acc-secret","refresh_token":"ref-secret","expires_at":4000000000,)"
           R"("supabase_url":"https://auth.example","anon_key":"k")" +
           email_member + "}";
}

// Waits for work on another thread to finish; the test fails if it never does.
template <typename Done>
void wait_for(Done done) {
    // These are real milliseconds, whatever the manual clock says: at least 20 seconds pass before
    // the wait gives up.
    for (int i = 0; i < 20'000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT returns from this helper alone, so the lines after the call in the test
    // still run.
    ASSERT_TRUE(done());
}

struct SignInTest : testing::CtxTest {
    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};

    SignInTest() : testing::CtxTest({.manual_clock = true}) {
        // Both wakes are shared by the whole process, and one left stored by an earlier test would
        // send a first poll early or satisfy the lessons check without cause. Taking them empties
        // both.
        SIGN_IN_WAKE.take();
        LESSONS_WAKE.take();
        make({});
    }

    std::vector<std::string> lines() { return log_texts(dir.path()); }
};

TEST(LinkCode, IsAVersion4UuidInHexAndGivesTheConfirmCode) {
    // The groups add up to 12 + 1 + 3 + 1 + 15 = 32 digits without dashes: the 13th is the
    // version, 4, and the 17th the variant, one of 8, 9, a and b.
    const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> codes;
    for (int i = 0; i < 64; ++i) {
        const auto code = make_link_code();
        ASSERT_TRUE(code.ok());
        EXPECT_TRUE(std::regex_match(*code, shape)) << *code;
        codes.insert(*code);
    }
    EXPECT_EQ(codes.size(), 64u);
    // Only the first six digits count: 3f9a0c is put in upper case and split in the middle.
    EXPECT_EQ(confirm_code("3f9a0c4b00000000"), "3F9-A0C");
}

TEST_F(SignInTest, ApprovedSignInStoresTheSessionAndBringsTheWindowForward) {
    // Holds back the first answer, so the checks made before approval see a sign-in that is surely
    // still running.
    std::latch release(1);
    std::atomic<int> polls{0};
    service.on("POST", "/api/desktop/token", [&](const FakeService::Request&) {
        if (++polls == 1) {
            release.wait();
        }
        // Polls one and two get 202, not approved yet, and the third gets the session, hence the
        // count of 3 below.
        return polls < 3 ? Answer{202, ""} : Answer{200, session_json(R"(,"email":"t@x.org")")};
    });
    service.on("GET", "/api/me", {{200, R"({"email":"t@x.org","name":"Tess"})"}});
    shell::WindowSpec welcome;
    welcome.label = "welcome";
    ASSERT_TRUE(shell.create_window(welcome).ok());
    shell.take_calls();

    start_sign_in(ctx);
    ASSERT_EQ(shell.opened_urls.size(), 1u);
    const std::string prefix = service.base() + "/desktop/link?code=";
    ASSERT_TRUE(shell.opened_urls[0].starts_with(prefix));
    const std::string code = shell.opened_urls[0].substr(prefix.size());
    ASSERT_EQ(code.size(), 32u);
    const std::string confirm = confirm_code(code);
    EXPECT_TRUE(std::regex_match(confirm, std::regex("[0-9A-F]{3}-[0-9A-F]{3}")));
    EXPECT_EQ(ctx->ui.lock()->confirm_code, confirm);
    EXPECT_EQ(shell.item_texts["status"], "Confirm code " + confirm + " in your browser");
    // The log may show the last 4 of the 32 characters, those from index 28 on, and no more.
    EXPECT_EQ(lines(), std::vector<std::string>{"sign-in: opened " + service.base() +
                                                "/desktop/link (code …" + code.substr(28) + ")"});

    start_sign_in(ctx);  // one runs: nothing happens
    EXPECT_EQ(shell.opened_urls.size(), 1u);
    EXPECT_EQ(ctx->ui.lock()->confirm_code, confirm);

    release.count_down();
    // The poll runs on another thread; the checks below need the flag to fall only after session,
    // account and status are set.
    wait_for([&] { return !ctx->signing_in.load(); });

    EXPECT_EQ(service.count("POST", "/api/desktop/token"), 3u);
    EXPECT_EQ(service.requests().front().body, R"({"code":")" + code + R"("})");
    EXPECT_EQ(lines().back(), "signed in as t@x.org");
    const auto stored = load_state(dir.path()).session;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->access_token, "acc-secret");
    EXPECT_EQ(ctx->state.lock()->session, stored);
    EXPECT_TRUE(ctx->retry_now.lock()->contains("*"));
    EXPECT_TRUE(LESSONS_WAKE.take());
    EXPECT_EQ(ctx->ui.lock()->account, (Account{"t@x.org", "Tess"}));
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer acc-secret");
    EXPECT_FALSE(ctx->ui.lock()->confirm_code.has_value());
    EXPECT_EQ(shell.item_texts["status"], "Waiting for your next Zoom recording");
    const auto calls = shell.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "focus welcome"), calls.end());
    for (const std::string& line : lines()) {
        EXPECT_EQ(line.find(code.substr(0, 28)), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(SignInTest, AnExpiredLinkEndsTheSignInAndANewOneCanStart) {
    service.on("POST", "/api/desktop/token", {{410, ""}});
    start_sign_in(ctx);
    wait_for([&] { return !ctx->signing_in.load(); });
    auto seen = lines();
    // The opened link, the expiry and the closing line: a 410 stops the polling at the first
    // answer.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "sign-in: link expired");
    EXPECT_EQ(seen[2], GAVE_UP);
    EXPECT_FALSE(ctx->ui.lock()->confirm_code.has_value());
    EXPECT_EQ(shell.item_texts["status"], "Sign in to upload your Zoom recordings");
    EXPECT_FALSE(ctx->state.lock()->session.has_value());

    start_sign_in(ctx);
    wait_for([&] { return !ctx->signing_in.load(); });
    ASSERT_EQ(shell.opened_urls.size(), 2u);
    EXPECT_NE(shell.opened_urls[0], shell.opened_urls[1]);
}

TEST_F(SignInTest, APollThatCannotGetAThreadEndsTheSignInSoANewOneCanStart) {
    replace_task_spawner([](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    start_sign_in(ctx);
    // Ends the replacement before the checks, so a failed ASSERT cannot leave it in place for
    // later tests.
    replace_task_spawner({});
    EXPECT_FALSE(ctx->signing_in.load());
    EXPECT_FALSE(ctx->ui.lock()->confirm_code.has_value());
    EXPECT_EQ(shell.item_texts["status"], "Sign in to upload your Zoom recordings");
    ASSERT_FALSE(lines().empty());
    EXPECT_TRUE(lines().back().starts_with("sign-in: cannot start a task: ")) << lines().back();
}

TEST_F(SignInTest, UnapprovedAnswersPollEveryThreeSecondsForTenMinutes) {
    const ClosedPort closed_port;
    const std::string closed = closed_port.base();
    struct Case {
        std::optional<Answer> answer;  // none: nobody listens
        std::string line;              // logged at every pass, or nothing
    };
    // Only silence is expected of 404 and 202, the not yet approved answers. 201 counts as a
    // failure although it is a success code, and a 200 without its refresh token is logged and
    // polled again rather than stored.
    const std::vector<Case> cases = {
        {Answer{404, ""}, ""},
        {Answer{202, ""}, ""},
        {Answer{500, ""}, "sign-in: link check failed (500)"},
        {Answer{201, ""}, "sign-in: link check failed (201)"},
        {Answer{200, R"({"access_token":"acc-secret"})"},
         "sign-in: token answer: missing field `refresh_token`"},
        {std::nullopt, "sign-in: Failed to connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(dir / "quorvella.log");
        service.clear_requests();
        std::optional<ScopedEnv> unreachable;
        if (c.answer) {
            service.on("POST", "/api/desktop/token", {*c.answer});
        } else {
            unreachable.emplace("QUORVELLA_API", closed);
        }
        const std::uint64_t start = clock.mono_ms();
        // The poll is called without start_sign_in, so the flag is set by hand; otherwise finding
        // it false at the end would show nothing.
        ctx->signing_in = true;
        sign_in_poll(ctx, "0123456789abcdef0123456789abcdef");

        EXPECT_EQ(clock.mono_ms() - start, SIGN_IN_DEADLINE_MS);
        const auto seen = lines();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), GAVE_UP);
        if (c.answer) {
            // Ten minutes are 600 seconds, and one poll every 3 seconds makes 200.
            EXPECT_EQ(service.count("POST", "/api/desktop/token"), 200u);
        }
        if (c.line.empty()) {
            EXPECT_EQ(seen.size(), 1u);
        } else {
            // One line for each of the 200 polls plus the closing line.
            ASSERT_EQ(seen.size(), 201u);
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end() - 1, [&](const std::string& l) {
                return l.starts_with(c.line);
            })) << seen.front();
        }
        EXPECT_FALSE(ctx->signing_in.load());
        EXPECT_FALSE(ctx->state.lock()->session.has_value());
    }
}

TEST_F(SignInTest, AStoredWakeSendsTheFirstPollAtOnce) {
    service.on("POST", "/api/desktop/token", {{200, session_json("")}});
    service.on("GET", "/api/me", {{500, ""}});
    // The notice comes before anyone waits and must be kept; the clock then stays where it was,
    // because the first wait ends at once.
    SIGN_IN_WAKE.notify();
    const std::uint64_t start = clock.mono_ms();
    sign_in_poll(ctx, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(clock.mono_ms(), start);
    // No e-mail: "?". A failed account fetch keeps the session.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"signed in as ?", "account: server trouble (500)"}));
    EXPECT_TRUE(ctx->state.lock()->session.has_value());
}

TEST_F(SignInTest, AccountFetchKeepsTheLastAccountWhenItFails) {
    State state;
    state.session = Session{"acc", "ref", 4'000'000'000, "https://auth.example", "k", "t@x.org"};
    make(state);
    ctx->ui.lock()->account = Account{"old@x.org"};
    struct Case {
        Answer answer;
        std::optional<std::string> line;  // none: the account is taken
    };
    const std::vector<Case> cases = {
        {{401, ""}, "account: signed out"},
        {{403, ""}, "account: /api/me 403"},
        {{200, R"({"email":1})"}, "account: invalid type: integer `1`, expected a string"},
        {{200, R"({"email":"new@x.org","plan":"pro"})"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.body);
        std::filesystem::remove(dir / "quorvella.log");
        const auto before = ctx->ui.lock()->account;
        service.on("GET", "/api/me", {c.answer});
        refresh_account(*ctx);
        if (c.line) {
            EXPECT_EQ(lines(), std::vector<std::string>{*c.line});
            EXPECT_EQ(ctx->ui.lock()->account, before);
        } else {
            EXPECT_TRUE(lines().empty());
            // The answer replaces the account as a whole: the plan is taken and the name it lacks
            // is empty.
            EXPECT_EQ(ctx->ui.lock()->account,
                      (Account{"new@x.org", std::nullopt, std::nullopt, "pro"}));
        }
        EXPECT_TRUE(ctx->state.lock()->session.has_value());  // a 401 does not sign out
    }

    make({});
    service.clear_requests();
    refresh_account(*ctx);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignInTest, SignOutClearsTheSessionAccountAndLessonsButNotARunningSignIn) {
    State state;
    state.session = Session{"acc", "ref", 4'000'000'000, "https://auth.example", "k", "t@x.org"};
    // Written to disk first, or the empty session read back later would prove nothing.
    ASSERT_TRUE(save_state(dir.path(), state).ok());
    make(state);
    {
        // The block lets go of the UI lock before sign_out_now, which changes the same data and
        // would wait for it.
        auto ui = ctx->ui.lock();
        ui->account = Account{"t@x.org"};
        ui->lessons = {Lesson{"l1", "Class", "done"}};
        ui->lessons_loaded = true;
        ui->confirm_code = "ABC-DEF";
    }
    sign_out_now(*ctx);
    EXPECT_FALSE(load_state(dir.path()).session.has_value());
    EXPECT_FALSE(ctx->state.lock()->session.has_value());
    auto ui = ctx->ui.lock();
    EXPECT_FALSE(ui->account.has_value());
    EXPECT_TRUE(ui->lessons.empty());
    EXPECT_FALSE(ui->lessons_loaded);
    // Belongs to a sign-in that may still be polling, so it stays for the user to compare.
    EXPECT_EQ(ui->confirm_code, "ABC-DEF");
    EXPECT_EQ(ui->status_line, "Sign in to upload your Zoom recordings");
    EXPECT_EQ(lines(), std::vector<std::string>{"signed out"});
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace qv

/*
 * Tests how a lesson's editor page gets a window of its own: the window label, the address it
 * loads, and what happens to links followed inside it. The table tests cover those pure functions,
 * and the fixture tests run open_editor_window against a fake service and a fake shell. Opening
 * asks the service for a one-time code, puts it in the address and creates the window under the
 * label. A window already open under that label is brought forward instead, without a new code.
 */
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/test_support.h"
#include "ui/editor_window.h"

namespace qv {
namespace {

using testing::FakeService;
using testing::log_texts;
using testing::ScopedEnv;
using Answer = FakeService::Answer;

// Only ASCII letters and digits of the id are kept, and at most 24 of them. The first two ids
// differ only after that point, so they share a label and therefore a window.
TEST(EditorWindow, Labels) {
    const struct {
        std::string id;
        std::string label;
    } cases[] = {
        {"a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6", "edit-a1b2c3d4e5f6a7b8c9d0e1f2"},
        {"a1b2c3d4-e5f6-a7b8-c9d0-e1f2ffffffff", "edit-a1b2c3d4e5f6a7b8c9d0e1f2"},
        {"--/?\u00e9", "edit-"},
        {"L 1", "edit-L1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(editor_label(c.id), c.label) << c.id;
    }
}

// The code is escaped once, as a query value. The id is escaped twice, because it is a path step
// inside the value of next: "a/b" becomes "a%2Fb", then "a%252Fb". Decoding next once gives
// /jobs/a%2Fb/edit?app=mac, where the id is still a single step.
TEST(EditorWindow, Address) {
    EXPECT_EQ(editor_address("https://q.example", "c0de", "abc"),
              "https://q.example/desktop/session?code=c0de&next=/jobs/abc/edit%3Fapp%3Dmac");
    // The code and the id cannot add parameters or steps of their own.
    EXPECT_EQ(editor_address("https://q.example", "a&next=//x", "a/b"),
              "https://q.example/desktop/session?code=a%26next%3D%2F%2Fx"
              "&next=/jobs/a%252Fb/edit%3Fapp%3Dmac");
}

// Staying requires the same scheme, host and port, compared as parsed parts. Port 443 equals no
// port for https and host case is ignored, but a host that merely begins with ours goes to the
// browser. Schemes such as file and javascript, and text that isn't a URL, are dropped rather than
// passed on.
TEST(EditorWindow, NavigationRule) {
    using N = EditorNavigation;
    const struct {
        std::string base;
        std::string url;
        N decision;
    } cases[] = {
        {"https://q.example", "https://q.example/jobs/1/edit", N::Stay},
        {"https://q.example", "https://q.example:443/x", N::Stay},
        {"https://q.example", "https://Q.EXAMPLE/x", N::Stay},
        {"https://q.example", "https://other.example/x", N::Browser},
        {"https://q.example", "https://q.example.evil/x", N::Browser},
        {"https://q.example", "https://q.example:8443/x", N::Browser},
        {"https://q.example", "http://q.example/x", N::Browser},
        {"http://127.0.0.1:4000", "http://127.0.0.1:4000/x", N::Stay},
        {"http://127.0.0.1:4000", "http://127.0.0.1:4001/x", N::Browser},
        {"https://q.example", "mailto:help@q.example", N::Browser},
        {"https://q.example", "about:blank", N::Stay},
        {"https://q.example", "blob:https://q.example/5f1e", N::Stay},
        {"https://q.example", "quorvella://open", N::OurLink},
        {"https://q.example", "file:///etc/passwd", N::Drop},
        {"https://q.example", "javascript:alert(1)", N::Drop},
        {"https://q.example", "not a url", N::Drop},
        {"", "https://q.example/x", N::Browser},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(editor_navigation(c.base, c.url), c.decision) << c.base << " " << c.url;
    }
}

struct EditorTest : testing::CtxTest {
    EditorTest() : testing::CtxTest({.data_folder = "data"}) {}

    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};

    void SetUp() override {
        // Runs the work at once on the calling thread, so its effects are in place when the
        // spawning call returns and no join is needed.
        replace_task_spawner([](std::string, std::function<void()> work) { work(); });
        make();
        ctx->state.lock()->session =
            Session{"acc-1", "ref-1", 4'000'000'000, "https://auth.example", "k", "t@x.org"};
    }
    void TearDown() override { replace_task_spawner({}); }
    std::vector<std::string> lines() { return log_texts(data); }
    std::size_t sessions() { return service.count("POST", "/api/desktop/web-session"); }
};

TEST_F(EditorTest, OpensTheSessionPageInAWindowOfItsOwn) {
    service.on("POST", "/api/desktop/web-session", {{200, R"({"code":"one-time+/="})"}});
    ASSERT_TRUE(open_editor_window(ctx, "L1", "Fractions"));
    const auto& window = shell.open_windows.at("edit-L1");
    // The code's "+", "/" and "=" arrive as %2B, %2F and %3D; a bare "+" could be read as a space
    // in a query.
    const std::string address = service.base() +
                                "/desktop/session?code=one-time%2B%2F%3D"
                                "&next=/jobs/L1/edit%3Fapp%3Dmac";
    EXPECT_EQ(window.spec.url, address);
    EXPECT_EQ(window.spec.title, "Edit \u2014 Fractions");
    EXPECT_EQ(window.spec.inner_size, (shell::Size{1320, 840}));
    EXPECT_EQ(window.spec.min_inner_size, (shell::Size{960, 600}));
    EXPECT_TRUE(window.spec.resizable);
    EXPECT_TRUE(shell.window_handlers.contains("edit-L1"));
    EXPECT_TRUE(window.focused);
    // The label can't be turned back into an id, since dashes and the tail are lost, so the full
    // id is kept beside it.
    EXPECT_EQ(ctx->ui.lock()->editor_lessons.at("edit-L1"), "L1");
    EXPECT_EQ(service.requests().back().body, "{}");
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer acc-1");
    // The logged address is the plain editor page, without the session step and its code.
    EXPECT_EQ(lines(), std::vector<std::string>{"editor: opening " + service.base() +
                                                "/jobs/L1/edit?app=mac"});

    // The window's rule: the service stays, the rest leaves the window.
    const auto& allowed = window.spec.navigation_allowed;
    EXPECT_TRUE(allowed(service.base() + "/jobs/L1/edit"));
    EXPECT_FALSE(allowed("https://elsewhere.example/help"));
    EXPECT_FALSE(allowed("file:///etc/passwd"));
    EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://elsewhere.example/help"});
    EXPECT_FALSE(allowed("quorvella://open"));
    EXPECT_EQ(lines().back(), "opened quorvella://open");
    EXPECT_TRUE(shell.window_exists("main"));
}

TEST_F(EditorTest, AnOpenWindowIsBroughtBackWithoutARequest) {
    service.on("POST", "/api/desktop/web-session", {{200, R"({"code":"c"})"}});
    ASSERT_TRUE(open_editor_window(ctx, "a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6", "One"));
    shell.open_windows.at("edit-a1b2c3d4e5f6a7b8c9d0e1f2").minimized = true;
    shell.take_calls();
    // A different id with the same first 24 letters and digits, so it reaches the window opened
    // for "One".
    ASSERT_TRUE(open_editor_window(ctx, "a1b2c3d4-e5f6-a7b8-c9d0-e1f2ffffffff", "Two"));
    EXPECT_EQ(shell.take_calls(),
              (std::vector<std::string>{"unminimize edit-a1b2c3d4e5f6a7b8c9d0e1f2",
                                        "focus edit-a1b2c3d4e5f6a7b8c9d0e1f2"}));
    EXPECT_FALSE(shell.open_windows.at("edit-a1b2c3d4e5f6a7b8c9d0e1f2").minimized);
    EXPECT_EQ(sessions(), 1u);
    // The entry now names the lesson asked for last, though the window was opened for the other
    // one.
    EXPECT_EQ(ctx->ui.lock()->editor_lessons.at("edit-a1b2c3d4e5f6a7b8c9d0e1f2"),
              "a1b2c3d4-e5f6-a7b8-c9d0-e1f2ffffffff");
}

TEST_F(EditorTest, WebSessionAnswers) {
    // Used when the answer holds no usable code or the route is missing (404, 405). These cases
    // add no log line, unlike 401 and 403.
    const std::string cannot = "EDITOR_UNAVAILABLE: this server can't sign the editor in yet";
    const struct {
        Answer answer;
        std::string text;
        std::vector<std::string> logged;
    } cases[] = {
        {{200, R"({"code":5})"}, cannot, {}},
        {{200, "{}"}, cannot, {}},
        {{200, "[]"}, cannot, {}},
        {{404, R"({"error":"no route"})"}, cannot, {}},
        {{405, ""}, cannot, {}},
        {{401, ""}, "EDITOR_UNAVAILABLE: signed out", {"web session: signed out"}},
        {{403, R"({"error":"no"})"},
         "EDITOR_UNAVAILABLE: /api/desktop/web-session 403: no",
         {"web session: /api/desktop/web-session 403: no"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        const std::size_t before = lines().size();
        service.on("POST", "/api/desktop/web-session", {c.answer});
        const Result<void> opened = open_editor_window(ctx, "L1", "One");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.text);
        const std::vector<std::string> all = lines();
        // The log grows across the cases, so only the lines added by this one are compared.
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.logged);
        EXPECT_FALSE(shell.window_exists("edit-L1"));
        // The id is stored even though the window never opened; at() would throw if a failure had
        // left no entry.
        EXPECT_EQ(ctx->ui.lock()->editor_lessons.at("edit-L1"), "L1");
    }
}

TEST_F(EditorTest, WithoutASessionNothingIsAsked) {
    ctx->state.lock()->session.reset();
    const Result<void> opened = open_editor_window(ctx, "L1", "One");
    ASSERT_FALSE(opened);
    // Checked before any request, so the text has no EDITOR_UNAVAILABLE prefix and the log stays
    // empty.
    EXPECT_EQ(opened.error(), "Sign in first");
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(EditorTest, TheCodeNeverReachesTheLog) {
    service.on("POST", "/api/desktop/web-session", {{200, R"({"code":"SECRET-CODE"})"}});
    // Makes the failure come after the code was received, when it is already part of the address
    // and could slip into an error line.
    shell.fail_create_window = true;
    const Result<void> opened = open_editor_window(ctx, "L1", "One");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "window creation refused");
    for (const std::string& line : lines()) {
        // Looks for the first part only, so a shortened code would be found too.
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qv

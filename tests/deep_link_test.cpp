#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/tasks.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "lessons/deep_links.h"
#include "lessons/link_url.h"

namespace qv {
namespace {

using testing::FakeShell;
using testing::log_texts;
using testing::TempDir;

TEST(LinkUrl, ReadsAbsoluteUrlsByTheUrlRules) {
    struct Case {
        const char* input;
        std::optional<std::string> host;  // "-" for a refused URL
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"quorvella://open", "open", "", "quorvella://open"},
        {"quorvella://OPEN", "OPEN", "", "quorvella://OPEN"},
        {"QUORVELLA://open", "open", "", "quorvella://open"},
        {" quorvella://open\n", "open", "", "quorvella://open"},
        {"quorvella://edit/", "edit", "/", "quorvella://edit/"},
        {"quorvella://edit/a b/../c/./d", "edit", "/c/d", "quorvella://edit/c/d"},
        {"quorvella://edit/a b", "edit", "/a%20b", "quorvella://edit/a%20b"},
        {"quorvella://u:p@linked:8080/x?code=1#f", "linked", "/x",
         "quorvella://u:p@linked:8080/x?code=1#f"},
        {"quorvella:open", std::nullopt, "open", "quorvella:open"},
        {"quorvella:/open", std::nullopt, "/open", "quorvella:/open"},
        {"quorvella:///open", "", "/open", "quorvella:///open"},
        {"https://Example.ORG:443/a/%2e%2E/b", "example.org", "/b", "https://example.org/b"},
        {"https:example.org", "example.org", "/", "https://example.org/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_absolute_url(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->text(), c.text);
    }
    for (const char* refused : {"open", "/edit/abc", "", "1x://open", "quorvella://a b/",
                                "quorvella://host:99999", "quorvella://host:8a",
                                "quorvella://user@", "https://", "https://ex%41mple\xc3\xa9.org"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_absolute_url(refused));
    }
}

TEST(LinkUrl, TheLogFormDropsUserInformationQueryAndFragment) {
    EXPECT_EQ(parse_absolute_url("quorvella://linked?code=x")->text_for_log(),
              "quorvella://linked?\u2026");
    EXPECT_EQ(parse_absolute_url("quorvella://me:secret@edit/abc#tok")->text_for_log(),
              "quorvella://edit/abc?\u2026");
    EXPECT_EQ(parse_absolute_url("quorvella://open")->text_for_log(), "quorvella://open");
}

TEST(LinkLessonId, KeepsOnlyHexDigitsAndDashesUpToSixtyFour) {
    const std::string hex70(70, 'a');
    const struct {
        std::string path, id;
    } cases[] = {
        {"/3f9a-0C", "3f9a-0C"},
        {"//abc//", "abc"},
        {"/ab/cd", "abcd"},
        {"/a%20b", "a20b"},
        {"/xyz!g", ""},
        {"", ""},
        {"/" + hex70, hex70.substr(0, 64)},
        {"/zz" + hex70, hex70.substr(0, 64)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lesson_id_from_path(c.path), c.id) << c.path;
    }
}

struct DeepLinkTest : ::testing::Test {
    TempDir dir;
    FakeShell shell;
    std::shared_ptr<Ctx> ctx;
    std::vector<std::pair<std::string, std::string>> editor_opened;

    struct InlineTasks {
        InlineTasks() {
            replace_task_spawner([](std::string, std::function<void()> work) { work(); });
        }
        ~InlineTasks() { replace_task_spawner({}); }
    } inline_tasks;

    DeepLinkTest() {
        SIGN_IN_WAKE.take();
        ctx = qv::testing::make_wired_ctx(shell, dir.path(), std::nullopt, "status", State{});
        shell.manage(ctx);
        shell::WindowSpec popover;
        popover.label = "popover";
        popover.visible = false;
        EXPECT_TRUE(shell.create_window(popover).ok());
        ctx->reports.open_editor = [this](const std::shared_ptr<Ctx>&, const std::string& id,
                                          const std::string& title) -> Result<void> {
            editor_opened.emplace_back(id, title);
            return fail("EDITOR_UNAVAILABLE: not here");
        };
        shell.take_calls();
    }

    std::vector<std::string> lines() { return log_texts(dir.path()); }
    bool popover_shown() { return shell.open_windows.at("popover").visible; }
};

TEST_F(DeepLinkTest, OpenThenLinkedShowsTheMainWindowWakesTheSignInAndBringsThePopover) {
    on_deep_link(ctx, R"(["quorvella://open","quorvella://linked"])");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"opened quorvella://open", "opened quorvella://linked"}));
    EXPECT_TRUE(shell.open_windows.at("main").visible);
    EXPECT_TRUE(SIGN_IN_WAKE.take());
    EXPECT_TRUE(popover_shown());
}

TEST_F(DeepLinkTest, OtherHostsBringTheWelcomeWindowWhileItExists) {
    shell::WindowSpec welcome;
    welcome.label = "welcome";
    welcome.visible = false;
    ASSERT_TRUE(shell.create_window(welcome).ok());
    on_deep_link(ctx, R"(["quorvella://OPEN"])");
    EXPECT_FALSE(shell.window_exists("main"));
    EXPECT_TRUE(shell.open_windows.at("welcome").visible);
    EXPECT_FALSE(popover_shown());
    EXPECT_FALSE(SIGN_IN_WAKE.take());
}

TEST_F(DeepLinkTest, EditOpensTheEditorWithTheLessonsTitleAndLogsItsFailure) {
    ctx->ui.lock()->lessons = {Lesson{"ab-12", "Fractions", "done"}};
    on_deep_link(ctx, R"(["quorvella://edit/ab-12/","quorvella://edit/ff"])");
    EXPECT_EQ(editor_opened, (std::vector<std::pair<std::string, std::string>>{
                                 {"ab-12", "Fractions"}, {"ff", "lesson"}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "opened quorvella://edit/ab-12/",
                           "editor: EDITOR_UNAVAILABLE: not here",
                           "opened quorvella://edit/ff",
                           "editor: EDITOR_UNAVAILABLE: not here",
                       }));
}

TEST_F(DeepLinkTest, AnEditLinkWithoutAnIdIsOnlyLogged) {
    on_deep_link(ctx, R"(["quorvella://edit/","quorvella://edit"])");
    EXPECT_TRUE(editor_opened.empty());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"opened quorvella://edit/", "opened quorvella://edit"}));
    EXPECT_FALSE(popover_shown());
}

TEST_F(DeepLinkTest, AnUnreadablePayloadIsDroppedWhole) {
    for (const char* payload :
         {R"({"url":"quorvella://open"})", R"("quorvella://open")",
          R"(["quorvella://open","open"])", R"(["quorvella://open",7])", "not json", "[]"}) {
        SCOPED_TRACE(payload);
        on_deep_link(ctx, payload);
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(shell.window_exists("main"));
    EXPECT_FALSE(popover_shown());
}

TEST_F(DeepLinkTest, TheWiredEditorAsksForASessionFirst) {
    qv::wire_reports(*ctx);
    on_deep_link(ctx, R"(["quorvella://edit/abc"])");
    EXPECT_EQ(lines().back(), "editor: Sign in first");
}

// A shell whose main window waits until let go, as the real one waits for a
// main thread that is still busy handing over the links.
struct BusyShell : FakeShell {
    std::mutex gate;
    std::condition_variable opened;
    bool free = false;
    int main_focused = 0;

    Result<void> focus(const std::string& label) override {
        if (label == "main") {
            std::unique_lock lock(gate);
            opened.wait(lock, [this] { return free; });
            ++main_focused;
        }
        return FakeShell::focus(label);
    }
    void let_go() {
        std::lock_guard lock(gate);
        free = true;
        opened.notify_all();
    }
    int main_focused_now() {
        std::lock_guard lock(gate);
        return main_focused;
    }
};

int threads_now() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

struct LinkBurstTest : testing::BasicCtxTest<BusyShell> {
    void SetUp() override { make(); }
};

TEST_F(LinkBurstTest, TenThousandLinksAtOnceAreHandledInOrderByOneTask) {
    constexpr int kLinks = 10'000;
    std::mutex edits_mutex;
    std::vector<std::string> edits;
    ctx->reports.open_editor = [&](const std::shared_ptr<Ctx>&, const std::string& id,
                                   const std::string&) -> Result<void> {
        std::lock_guard lock(edits_mutex);
        edits.push_back(id);
        return {};
    };
    nlohmann::json links = nlohmann::json::array();
    std::vector<std::string> expected_edits;
    std::vector<std::string> expected_lines;
    char hex[16];
    for (int i = 0; i < kLinks; ++i) {
        std::snprintf(hex, sizeof hex, "%x", i);
        const std::string link =
            i % 2 == 0 ? "quorvella://open" : "quorvella://edit/" + std::string(hex);
        if (i % 2 == 1) {
            expected_edits.emplace_back(hex);
        }
        links.push_back(link);
        expected_lines.push_back("opened " + link);
    }
    // The standard-error copy of every line would only fill the test's output.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);

    const int before = threads_now();
    on_deep_link(ctx, links.dump());
    // Every link has been handed over and the first waits for the window.
    const int waiting = threads_now();
    shell.let_go();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto handled = [&] {
        std::lock_guard lock(edits_mutex);
        return shell.main_focused_now() == kLinks / 2 && edits.size() == expected_edits.size();
    };
    while (!handled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::dup2(saved, 2);
    ::close(saved);

    EXPECT_LE(waiting - before, 2) << "threads while the links wait";
    ASSERT_TRUE(handled());
    std::lock_guard lock(edits_mutex);
    EXPECT_TRUE(edits == expected_edits) << "edit links out of order";
    EXPECT_TRUE(log_texts(data) == expected_lines) << "log lines out of order";
}

}  // namespace
}  // namespace qv

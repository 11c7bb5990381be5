/*
 * Tests the application menu against a fake shell: the entries it offers, and what on_menu_event
 * does with each chosen id. A test puts windows straight into the shell's open_windows, sends an
 * id, and then reads what the shell recorded as emitted events, opened links, calls or exits.
 * Which window is focused decides much of the outcome, so the tests set that flag explicitly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "ui/app_menu.h"

namespace qv {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;

// Window tasks run on threads of their own; wait until one shows its effect.
template <typename Check>
bool eventually(Check check) {
    // Up to 2000 sleeps of a millisecond give the task at least two seconds before the last check
    // decides; a check that already holds returns without sleeping.
    for (int i = 0; i < 2000; ++i) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return check();
}

struct MenuFixture : testing::CtxTest {
    // As a member this is set while the fixture is constructed, before SetUp calls make(), so the
    // context is built with the service address in place.
    ScopedEnv api{"QUORVELLA_API", "https://svc.example"};

    void SetUp() override { make(); }

    void open(const std::string& label, bool focused) {
        // Writes the window into the fake directly, so no call is recorded for it; a second open
        // with the same label replaces the first.
        shell::WindowSpec spec;
        spec.label = label;
        shell.open_windows[label] = FakeShell::FakeWindow{spec, true, focused, false};
    }
};

TEST(AppMenu, HasTheSevenSubmenusWithTheirShortcuts) {
    const auto menu = app_menu_entries();
    std::vector<std::string> titles;
    std::map<std::string, std::string> accelerators;
    for (const auto& sub : menu) {
        titles.push_back(sub.text);
        for (const auto& entry : sub.items) {
            // Entries without an id cannot be looked up by one, so they are left out of the map.
            if (!entry.id.empty())
                accelerators[entry.id] = entry.accelerator;
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvella", "File", "Edit", "View", "Lesson",
                                                "Window", "Help"}));
    EXPECT_EQ(accelerators["m:quit"], "CmdOrCtrl+Q");
    EXPECT_EQ(accelerators["m:view:folder"], "CmdOrCtrl+3");
    EXPECT_EQ(accelerators["m:share"], "CmdOrCtrl+Shift+C");
    EXPECT_EQ(accelerators["m:web"], "CmdOrCtrl+Enter");
    EXPECT_EQ(accelerators["m:main"], "CmdOrCtrl+0");
    EXPECT_EQ(accelerators["m:help"], "");
}

TEST_F(MenuFixture, RoutesToTheWindowInFront) {
    struct Case {
        std::vector<std::pair<std::string, bool>> windows;  // label, focused
        std::string id;
        std::string expected;  // "emit LABEL PAYLOAD", "open main.html#lessons", or "nothing"
    };
    // With the popover in front, view and find commands still go to main, while edit and web stay
    // with the popover. With no window at all, main is opened, at its lessons for an edit. The
    // about, welcome and editor windows swallow lesson commands, but a view command passes from
    // about to main. No lesson is registered for edit-abc here, which is why its commands do
    // nothing.
    const std::vector<Case> cases = {
        {{{"main", false}, {"popover", true}}, "m:view:uploads", "emit main \"view:uploads\""},
        {{{"main", true}}, "m:view:uploads", "emit main \"view:uploads\""},
        {{}, "m:view:uploads", "open main.html"},
        {{}, "m:edit", "open main.html#lessons"},
        {{{"popover", true}, {"main", false}}, "m:find", "emit main \"find\""},
        {{{"popover", true}, {"main", false}}, "m:edit", "emit popover \"edit\""},
        {{{"popover", true}}, "m:web", "emit popover \"web\""},
        {{{"about", true}, {"main", false}}, "m:edit", "nothing"},
        {{{"welcome", true}, {"main", false}}, "m:find", "nothing"},
        {{{"about", true}, {"main", false}}, "m:view:lessons", "emit main \"view:lessons\""},
        {{{"edit-abc", true}, {"main", false}}, "m:edit", "nothing"},
        {{{"edit-abc", true}, {"main", false}}, "m:find", "nothing"},
        {{{"edit-abc", true}, {"main", false}}, "m:share", "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " → " + c.expected);
        // The shell is shared by the whole loop, so windows and events of the previous case must
        // go before the next is set up.
        shell.open_windows.clear();
        shell.emitted.clear();
        for (const auto& [label, focused] : c.windows)
            open(label, focused);
        shell.take_calls();
        on_menu_event(shell, c.id);
        if (c.expected.starts_with("emit ")) {
            ASSERT_EQ(shell.emitted.size(), 1u);
            const auto& e = shell.emitted[0];
            EXPECT_EQ("emit " + e.label + " " + e.payload.dump(), c.expected);
            EXPECT_EQ(e.event, "menu");
        } else if (c.expected.starts_with("open ")) {
            // Opening happens on another thread, so the window is awaited before at() reads it.
            EXPECT_TRUE(eventually([&] { return shell.window_exists("main"); }));
            // Skips the five characters of "open ", leaving for example "main.html#lessons".
            EXPECT_EQ(shell.open_windows.at("main").spec.url, c.expected.substr(5));
            EXPECT_TRUE(shell.emitted.empty());
        } else {
            EXPECT_TRUE(shell.emitted.empty());
            EXPECT_FALSE(shell.window_exists("main") && !c.windows.empty() &&
                         c.windows[0].first != "about" && c.windows[0].first != "welcome" &&
                         !c.windows[0].first.starts_with("edit-"));
        }
    }
}

TEST_F(MenuFixture, EditorWindowActsOnItsLesson) {
    open("edit-abc", true);
    // The lesson id holds a space on purpose: it must reach the link escaped, as "abc%201".
    ctx->ui.lock()->editor_lessons["edit-abc"] = "abc 1";
    on_menu_event(shell, "m:web");
    EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://svc.example/jobs/abc%201"});

    open("edit-zzz", true);
    // Two focused windows would leave it open which one the command is meant for.
    shell.open_windows.at("edit-abc").focused = false;
    on_menu_event(shell, "m:web");
    EXPECT_EQ(testing::log_texts(dir.path()).back(), "menu web: no lesson known for edit-zzz");
    EXPECT_EQ(shell.item_texts["status"],
              "This editor window's lesson isn't known — open it again from Lessons");
    // Still the one link from the first half: an editor whose lesson is unknown opens nothing and
    // only logs and shows a status.
    EXPECT_EQ(shell.opened_urls.size(), 1u);
}

TEST_F(MenuFixture, OwnItemsActInTheNativeCode) {
    on_menu_event(shell, "m:help");
    EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://svc.example/guide"});
    on_menu_event(shell, "m:upload");
    EXPECT_EQ(shell.take_calls().back(), "pick_files");
    on_menu_event(shell, "quit");  // a tray id: not ours
    EXPECT_TRUE(shell.exits.empty());
    on_menu_event(shell, "m:quit");
    EXPECT_EQ(shell.exits, std::vector<int>{0});
}

// The override fails without recording a call, so the default menu is the only call seen. The
// listener must be installed even then, or choosing an item would have no effect.
TEST_F(MenuFixture, MenuBarThatCannotBeSetFallsBackToTheDefault) {
    struct Refusing : FakeShell {
        Result<void> set_app_menu(const std::vector<MenuEntry>&) override {
            return fail("no menu");
        }
    } refusing;
    install_app_menu(refusing);
    EXPECT_EQ(refusing.take_calls(), std::vector<std::string>{"default app menu"});
    EXPECT_EQ(refusing.menu_listeners.size(), 1u);
}

}  // namespace
}  // namespace qv

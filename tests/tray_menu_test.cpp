/*
 * Drives the tray icon, its menu and its clicks against a fake shell and compares what that shell
 * recorded. The fixture creates the icon first; a test then changes the context, calls
 * build_tray_menu or on_tray_menu, and reads the last attached menu back as lines of text. A build
 * whose content is unchanged attaches nothing, so the number of attached menus is a result in
 * itself.
 */
#include <gtest/gtest.h>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "ui/tray_icons.h"
#include "ui/tray_menu.h"
#include "ui/windows.h"

namespace qv {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;

struct TrayFixture : testing::CtxTest {
    // Both variables are members, so they are in place before SetUp() runs. The expected texts
    // depend on them: the opened addresses begin with the host set here, and the watched folder is
    // shown as starting with ~.
    ScopedEnv home{"HOME", "/home/teacher"};
    ScopedEnv api{"QUORVELLA_API", "https://svc.example"};

    void SetUp() override {
        make();
        // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on
        // the icon being there.
        ASSERT_TRUE(create_tray_icon(shell).ok());
    }

    // "id text" for every entry of the last menu attached, separators as "-".
    std::vector<std::string> last_menu() const {
        std::vector<std::string> lines;
        // Needs at least one attached menu: back() on an empty list is undefined. Tests therefore
        // build or click before they call this.
        for (const auto& entry : shell.tray_menus.back()) {
            if (entry.kind == MenuEntry::Kind::Separator) {
                lines.push_back("-");
                continue;
            }
            // The suffixes have a fixed order: text, [off], check mark, accelerator. A disabled,
            // unchecked entry would read "id text [off] [ ]".
            std::string line = entry.id;
            if (!entry.text.empty())
                line += " " + entry.text;
            if (!entry.enabled)
                line += " [off]";
            if (entry.kind == MenuEntry::Kind::Check)
                line += entry.checked ? " [x]" : " [ ]";
            if (!entry.accelerator.empty())
                line += " <" + entry.accelerator + ">";
            lines.push_back(line);
        }
        return lines;
    }
};

Lesson lesson(std::string id, std::string title, std::string status, double pct = 0) {
    Lesson l;
    l.id = std::move(id);
    l.title = std::move(title);
    l.status = std::move(status);
    l.pct = pct;
    return l;
}

TEST_F(TrayFixture, StartsWithTheIdlePictureAsTemplate) {
    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->id, "main");
    EXPECT_TRUE(shell.tray->icon_as_template);
    EXPECT_FALSE(shell.tray->show_menu_on_left_click);
    EXPECT_EQ(shell.tray->tooltip, "Quorvella");
    EXPECT_EQ(shell.tray->png, *tray_icon_png("idle"));
    // 44×44 RGBA PNG.
    const auto& png = shell.tray->png;
    // Fatal, because the lines below index up to byte 25. In a PNG the width takes bytes 16 to 19
    // and the height 20 to 23; 44 fits in one byte, so the last byte of each is compared.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(png[19], 44);  // width, big-endian
    EXPECT_EQ(png[23], 44);  // height
    EXPECT_EQ(png[25], 6);   // colour type RGBA
    for (const char* name : {"idle", "up0", "up1", "up2", "up3", "up4", "up5", "up6", "up7", "up8",
                             "ready", "attention"}) {
        EXPECT_TRUE(tray_icon_png(name)) << name;
    }
}

TEST_F(TrayFixture, MenuForSomeoneSignedOutWithNoLessons) {
    build_tray_menu(*ctx);
    // The whole menu is compared, order included. Without an update there is no restart row, and
    // without lessons neither their heading nor the separator that would close them.
    EXPECT_EQ(last_menu(),
              (std::vector<std::string>{
                  "status", "-", "main Open Quorvella", "popover Quick look <Alt+Cmd+L>",
                  "upload Upload a video…", "site Open my lessons on the web", "-",
                  "account Sign in…", "folder Watching: ~/Documents/Zoom [off]",
                  "change Change folder…", "pause Pause uploads", "autostart Open at login [ ]",
                  "-", "updates Check for updates", "log Show log", "welcome Setup guide",
                  "about About Quorvella 0.12.2", "quit Quit Quorvella"}));
}

TEST_F(TrayFixture, MenuWithLessonsAccountAndUpdate) {
    // The session's last field is left unset, and the account row is then expected to say "(signed
    // in)".
    ctx->state.lock()->session = Session{"a", "r", 1, "https://auth", "k", std::nullopt};
    {
        // The lock ends with this block, before build_tray_menu gets the same context.
        auto ui = ctx->ui.lock();
        ui->update_ready = "0.13.0";
        // Forty letters are one case past the limit: 33 letters and an ellipsis remain, 34
        // characters in all. The next lesson's 34 letters fit exactly and stay whole.
        ui->lessons.push_back(lesson("l1", std::string(40, 'T'), "done"));
        // Progress is shown in steps of ten, rounded down: 47 reads "Making 40%".
        ui->lessons.push_back(lesson("l2", std::string(34, 'S'), "making", 47));
        // Makes seven lessons in all. The expected head has five of them, l1 to l5, followed
        // directly by the separator.
        for (int i = 3; i <= 7; ++i) {
            ui->lessons.push_back(lesson("l" + std::to_string(i), "Class", "queued"));
        }
    }
    shell.autostart = true;
    build_tray_menu(*ctx);
    const auto menu = last_menu();
    const std::vector<std::string> head = {"status",
                                           "restart Restart to update to 0.13.0",
                                           "-",
                                           "lessons-h Recent lessons [off]",
                                           "lesson:l1 " + std::string(33, 'T') + "… — Ready",
                                           "lesson:l2 " + std::string(34, 'S') + " — Making 40%",
                                           "lesson:l3 Class — Waiting to start",
                                           "lesson:l4 Class — Waiting to start",
                                           "lesson:l5 Class — Waiting to start",
                                           "-",
                                           "main Open Quorvella"};
    // Fatal, since begin() + head.size() below would run past the end of a shorter menu. Rows
    // after the head are looked up singly, without regard to their place.
    ASSERT_GE(menu.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(menu.begin(), menu.begin() + head.size()), head);
    EXPECT_NE(std::find(menu.begin(), menu.end(), "account Sign out (signed in)"), menu.end());
    EXPECT_NE(std::find(menu.begin(), menu.end(), "autostart Open at login [x]"), menu.end());
}

TEST_F(TrayFixture, RebuildsOnlyWhenWhatItShowsChanges) {
    build_tray_menu(*ctx);
    build_tray_menu(*ctx);
    EXPECT_EQ(shell.tray_menus.size(), 1u);
    // No build call follows: the click handler itself attaches the changed menu, which is the
    // second.
    on_tray_menu(shell, "pause");
    ASSERT_EQ(shell.tray_menus.size(), 2u);
    const auto menu = last_menu();
    EXPECT_NE(std::find(menu.begin(), menu.end(), "pause Resume uploads"), menu.end());
    // A lesson's progress inside the same ten-percent step changes nothing.
    ctx->ui.lock()->lessons = {lesson("l1", "A", "making", 41)};
    // Attaches the third menu, because a lesson row appears. 41 and 49 percent both read "Making
    // 40%", so the build after the next change adds none.
    build_tray_menu(*ctx);
    ctx->ui.lock()->lessons = {lesson("l1", "A", "making", 49)};
    build_tray_menu(*ctx);
    EXPECT_EQ(shell.tray_menus.size(), 3u);
}

TEST_F(TrayFixture, FailedOpenAtLoginIsLoggedAndShownUnchecked) {
    shell.autostart_error = "no autostart folder";
    on_tray_menu(shell, "autostart");
    // The log names the value that was asked for, true, together with the error; the check mark
    // below shows what really holds.
    EXPECT_EQ(testing::log_texts(dir.path()).back(),
              "open at login: true (Err(\"no autostart folder\"))");
    const auto menu = last_menu();
    EXPECT_NE(std::find(menu.begin(), menu.end(), "autostart Open at login [ ]"), menu.end());
    // Because the failed attempt left the setting off, the second click asks for true again and
    // not for false.
    shell.autostart_error.reset();
    on_tray_menu(shell, "autostart");
    EXPECT_EQ(testing::log_texts(dir.path()).back(), "open at login: true (Ok(()))");
    EXPECT_TRUE(shell.autostart);
}

TEST_F(TrayFixture, ItemsOpenTheirPages) {
    // The id is escaped as one path segment: the slash becomes %2F and the blank %20, so it cannot
    // add a level to the address.
    on_tray_menu(shell, "lesson:ab/c d");
    on_tray_menu(shell, "site");
    on_tray_menu(shell, "m:quit");  // the menu bar's, not ours
    EXPECT_EQ(shell.opened_urls, (std::vector<std::string>{"https://svc.example/jobs/ab%2Fc%20d",
                                                           "https://svc.example/dashboard"}));
    EXPECT_TRUE(shell.exits.empty());
    on_tray_menu(shell, "log");
    EXPECT_EQ(shell.take_calls().back(), "open_path " + (dir / "quorvella.log").string());
}

TEST_F(TrayFixture, LeftClickOnReleaseTogglesThePopover) {
    // The click helper looks the window up with at(), which throws when there is no popover.
    ASSERT_TRUE(create_popover_window(shell, ctx).ok());
    shell.tray_position_known = true;
    using shell::TrayEvent;
    auto click = [&](TrayEvent::Kind kind, TrayEvent::Button button, TrayEvent::ButtonState state) {
        shell.tray_handler(TrayEvent{kind, button, state});
        return shell.open_windows.at("popover").visible;
    };
    // The three events that must do nothing come first, while the popover is hidden. Visibility
    // carries over from click to click, so one wrongly acted on would show at once. The release of
    // the left button then opens it.
    EXPECT_FALSE(
        click(TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::ButtonState::Down));
    EXPECT_FALSE(
        click(TrayEvent::Kind::Click, TrayEvent::Button::Right, TrayEvent::ButtonState::Up));
    EXPECT_FALSE(
        click(TrayEvent::Kind::DoubleClick, TrayEvent::Button::Left, TrayEvent::ButtonState::Up));
    EXPECT_TRUE(click(TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::ButtonState::Up));
    const auto calls = shell.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "place_under_tray popover"), calls.end());
}

}  // namespace
}  // namespace qv

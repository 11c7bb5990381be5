/*
 * Drives the window functions through a fake shell and compares the exact list of calls they make,
 * mostly under a clock that the test moves by hand. Each test starts with a hidden popover and an
 * empty call list; toggles, focus events, closes and drops then go in, and calls, emitted events
 * and activation policies come out. Reading the calls with `take_calls()` also empties the list,
 * so a test takes them once after its preparation and again after the step it checks. Closing a
 * watched window leads to a later policy check on another thread, which tests have to wait for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "ui/windows.h"

namespace qv {
namespace {

using shell::ActivationPolicy;
using shell::WindowEvent;
using testing::FakeShell;
using testing::ManualClock;
using testing::ScopedClock;
using testing::TempDir;
using Calls = std::vector<std::string>;

// Keeps every policy request in order, and lets a test wait for the one a
// detached thread makes.
class PolicyShell : public FakeShell {
  public:
    Result<void> set_activation_policy(ActivationPolicy p) override {
        // The lock is held across the push and the base call, because a request may come from the
        // test or from the detached thread. A waiter wakes at each request and counts again.
        std::lock_guard lock(policy_mutex_);
        policies.push_back(p);
        policy_changed_.notify_all();
        return FakeShell::set_activation_policy(p);
    }
    // Bounded only so that a broken build fails instead of hanging.
    std::vector<ActivationPolicy> wait_for_policies(std::size_t count) {
        // `count` is the total since the list was last cleared, not the number still to come.
        // After a timeout the shorter list is returned, and the caller's own check reports the
        // failure. The result is a copy, so later requests cannot change it.
        std::unique_lock lock(policy_mutex_);
        policy_changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return policies.size() >= count; });
        return policies;
    }
    // Tests read this without the lock where requests come only from their own thread; once a
    // watched window has been closed they go through `wait_for_policies()`.
    std::vector<ActivationPolicy> policies;

  private:
    std::mutex policy_mutex_;
    std::condition_variable policy_changed_;
};

WindowEvent focus_event(bool focused) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::FocusChanged;
    event.focused = focused;
    return event;
}

struct WindowsTest : testing::BasicCtxTest<PolicyShell> {
    WindowsTest() : BasicCtxTest({.data_folder = "data", .manual_clock = true}) {}

    void SetUp() override {
        make(State{}, folder("watch").string());
        ASSERT_TRUE(create_popover_window(shell, ctx).ok());
        // Drops the calls made while creating the popover, so the lists expected in the tests
        // begin with their own steps.
        shell.take_calls();
    }

    bool popover_visible() { return shell.open_windows.at("popover").visible; }

    // Shows the popover with the shortcut, then lets it lose focus.
    void blur_hide() {
        // The popover has to be hidden on entry, as a toggle would hide a shown one. The shortcut
        // mode is used because it ignores the guard of an earlier blur, so this works several
        // times in one test. Afterwards the guard is set at the current clock time.
        toggle_popover(shell, PopoverMode::Other);
        ASSERT_TRUE(popover_visible());
        shell.window_event("popover", focus_event(false));
        ASSERT_FALSE(popover_visible());
        shell.take_calls();
    }
};

TEST_F(WindowsTest, PopoverIsMadeHiddenWithItsAttributes) {
    const auto& spec = shell.open_windows.at("popover").spec;
    EXPECT_EQ(spec.url, "index.html");
    EXPECT_EQ(spec.title, "Quorvella");
    EXPECT_EQ(spec.inner_size, (shell::Size{360, 580}));
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.transparent);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.skip_taskbar);
    EXPECT_TRUE(spec.shadow);
}

TEST_F(WindowsTest, TrayClickSoonAfterABlurHideIsTheSameClick) {
    struct Case {
        std::uint64_t after_ms;
        bool tray_known;
        Calls calls;
    };
    // The guard lasts 300 ms and its end is open: at 299 ms the click is swallowed, at 300 ms it
    // shows the popover. When the tray position is unknown, placing under the tray is tried first
    // and the top right corner is the fallback.
    const Case cases[] = {
        // The click that took the focus away arrives right behind the blur.
        {0, true, {}},
        {200, true, {}},
        {299, true, {}},
        {300, true, {"place_under_tray popover", "show popover", "focus popover"}},
        {400, true, {"place_under_tray popover", "show popover", "focus popover"}},
        {400,
         false,
         {"place_under_tray popover", "place_top_right popover", "show popover", "focus popover"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_ms);
        shell.tray_position_known = c.tray_known;
        blur_hide();
        clock.advance(c.after_ms);
        toggle_popover(shell, PopoverMode::TrayClick);
        EXPECT_EQ(shell.take_calls(), c.calls);
        EXPECT_EQ(popover_visible(), !c.calls.empty());
        if (popover_visible()) {
            // Hidden directly through the shell, so that the next `blur_hide()` starts from a
            // hidden popover.
            ASSERT_TRUE(shell.hide("popover").ok());
        }
        clock.advance(1000);
    }
}

TEST_F(WindowsTest, TheBlurGuardBelongsToItsContext) {
    blur_hide();
    // Another context, at the same moment: no guard of the first reaches it.
    PolicyShell other;
    // A guard shared by the whole process would swallow this click, as the clock has not moved
    // since the blur. Showing the popover proves that the time of the blur is kept with each
    // context.
    auto other_ctx =
        qv::testing::make_wired_ctx(other, data, folder("watch").string(), "status", State{});
    other.manage(other_ctx);
    ASSERT_TRUE(create_popover_window(other, other_ctx).ok());
    other.tray_position_known = true;
    toggle_popover(other, PopoverMode::TrayClick);
    EXPECT_TRUE(other.open_windows.at("popover").visible);
}

TEST_F(WindowsTest, ShortcutShowsAtTheTopRightWithoutTheGuardAndHidesWhenShown) {
    blur_hide();
    toggle_popover(shell, PopoverMode::Other);
    EXPECT_EQ(shell.take_calls(),
              (Calls{"place_top_right popover", "show popover", "focus popover"}));
    EXPECT_TRUE(shell.open_windows.at("popover").focused);

    clock.advance(1000);
    toggle_popover(shell, PopoverMode::Other);
    EXPECT_EQ(shell.take_calls(), Calls{"hide popover"});
    // A hide by toggling is no blur: a tray click right after it shows.
    toggle_popover(shell, PopoverMode::TrayClick);
    EXPECT_TRUE(popover_visible());
}

// The second click comes with no time in between and still hides the popover: what counts is that
// it is visible, and no blur has set the guard.
TEST_F(WindowsTest, TrayClickOnAShownPopoverHidesIt) {
    shell.tray_position_known = true;
    toggle_popover(shell, PopoverMode::TrayClick);
    ASSERT_TRUE(popover_visible());
    shell.take_calls();
    toggle_popover(shell, PopoverMode::TrayClick);
    EXPECT_EQ(shell.take_calls(), Calls{"hide popover"});
}

TEST_F(WindowsTest, PinnedPopoverStaysOnBlurUntilUnpinned) {
    toggle_popover(shell, PopoverMode::Other);
    // The guard returned by `lock()` ends with this statement, so the event handler below can take
    // the same lock.
    ctx->ui.lock()->pinned = true;
    shell.window_event("popover", focus_event(false));
    EXPECT_TRUE(popover_visible());
    // Unpinning alone hides nothing. The popover gains the focus again and loses it once more, and
    // only that second loss hides it.
    shell.window_event("popover", focus_event(true));
    ctx->ui.lock()->pinned = false;
    shell.window_event("popover", focus_event(false));
    EXPECT_FALSE(popover_visible());
    // That hide was a blur hide, so an at-once tray click shows nothing.
    shell.take_calls();
    toggle_popover(shell, PopoverMode::TrayClick);
    EXPECT_TRUE(shell.take_calls().empty());
}

TEST_F(WindowsTest, ToggleWithoutAPopoverDoesNothing) {
    ASSERT_TRUE(shell.close("popover").ok());
    shell.take_calls();
    toggle_popover(shell, PopoverMode::TrayClick);
    toggle_popover(shell, PopoverMode::Other);
    show_welcome_or_popover(shell);
    EXPECT_TRUE(shell.take_calls().empty());
}

TEST_F(WindowsTest, OpenMainBringsAMinimisedMainForward) {
    open_main_window(shell, std::nullopt);
    shell.open_windows.at("main").minimized = true;
    shell.take_calls();
    // Forgets the policy of the first open, so that the last check sees only what bringing the
    // window forward asked for.
    shell.policies.clear();

    // A window that already exists gets its section as an event, before it is restored and shown.
    // "hide popover" is called even though the popover is hidden already.
    open_main_window(shell, "uploads");
    EXPECT_EQ(shell.take_calls(), (Calls{"hide popover", "emit main section \"uploads\"",
                                         "unminimize main", "show main", "focus main"}));
    EXPECT_FALSE(shell.open_windows.at("main").minimized);
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].payload, "uploads");
    EXPECT_EQ(shell.policies, std::vector<ActivationPolicy>{ActivationPolicy::Regular});
}

TEST_F(WindowsTest, OpenMainCreatesAtTheSectionAndHidesAPinnedPopover) {
    toggle_popover(shell, PopoverMode::Other);
    pin_popover(*ctx);
    shell.take_calls();

    open_main_window(shell, "folder");
    EXPECT_EQ(shell.take_calls(),
              (Calls{"hide popover", "create main main.html#folder", "focus main"}));
    EXPECT_TRUE(shell.emitted.empty()) << "a new window gets its section in its address";
    EXPECT_FALSE(popover_visible());
    EXPECT_EQ(shell.policies, std::vector<ActivationPolicy>{ActivationPolicy::Regular});

    const auto& spec = shell.open_windows.at("main").spec;
    EXPECT_EQ(spec.title, "Quorvella");
    EXPECT_EQ(spec.inner_size, (shell::Size{1180, 760}));
    EXPECT_EQ(spec.min_inner_size, (shell::Size{880, 560}));
    EXPECT_TRUE(spec.resizable);
    EXPECT_TRUE(spec.center);
    EXPECT_TRUE(spec.visible);

    ASSERT_TRUE(shell.close("main").ok());
    open_main_window(shell, std::nullopt);
    EXPECT_EQ(shell.open_windows.at("main").spec.url, "main.html");
    // The three requests are the two opens and the check that follows the close. Waiting for the
    // third lets the detached thread make its request before the shell goes away with the test.
    shell.wait_for_policies(3);
}

TEST_F(WindowsTest, FailedMainWindowIsLogged) {
    shell.fail_create_window = true;
    open_main_window(shell, "lessons");
    EXPECT_EQ(testing::log_texts(dir / "data"), Calls{"main window: window creation refused"});
    // The policy changes only once the window exists; otherwise a refused window would leave the
    // app with a menu bar and nothing to show.
    EXPECT_TRUE(shell.policies.empty());
}

TEST_F(WindowsTest, ClosingMainGoesBackToAccessoryUnlessAnEditorStaysOpen) {
    open_main_window(shell, std::nullopt);
    shell::WindowSpec editor;
    editor.label = "edit-a1b2c3";
    editor.url = "https://example.invalid/jobs/a1b2c3/edit";
    // This window is made directly through the shell, so its close handler has to be attached by
    // hand below. Without it, closing the editor would start no policy check and the wait for the
    // fourth request would run out.
    ASSERT_TRUE(shell.create_window(editor).ok());
    ASSERT_TRUE(shell
                    .on_window_event(
                        "edit-a1b2c3",
                        [this](const WindowEvent& event) { on_window_destroyed(shell, event); })
                    .ok());
    recheck_windows(shell);
    ASSERT_EQ(shell.policies, (std::vector<ActivationPolicy>{ActivationPolicy::Regular,
                                                             ActivationPolicy::Regular}));

    const std::uint64_t closed_at = clock.mono_ms();
    ASSERT_TRUE(shell.close("main").ok());
    auto seen = shell.wait_for_policies(3);
    EXPECT_EQ(seen.back(), ActivationPolicy::Regular) << "the editor keeps the menu bar";
    // The test itself never moves the clock after the close, so the 150 ms can only come from the
    // wait in the checking thread.
    EXPECT_GE(clock.mono_ms() - closed_at, 150u) << "the check waits 150 ms";

    ASSERT_TRUE(shell.close("edit-a1b2c3").ok());
    seen = shell.wait_for_policies(4);
    EXPECT_EQ(seen.back(), ActivationPolicy::Accessory);
}

TEST_F(WindowsTest, RecheckLooksForMainOrEditorLabels) {
    struct Case {
        const char* label;
        ActivationPolicy policy;
    };
    // Either the label is exactly "main" or it starts with "edit-", hyphen included: "edit-" alone
    // counts, "editor" and "mainly" do not. The popover is open throughout and does not count
    // either.
    const Case cases[] = {
        {"main", ActivationPolicy::Regular},     {"edit-", ActivationPolicy::Regular},
        {"edit-x1", ActivationPolicy::Regular},  {"mainly", ActivationPolicy::Accessory},
        {"editor", ActivationPolicy::Accessory}, {"welcome", ActivationPolicy::Accessory},
    };
    for (const auto& c : cases) {
        shell::WindowSpec spec;
        spec.label = c.label;
        ASSERT_TRUE(shell.create_window(spec).ok());
        recheck_windows(shell);
        EXPECT_EQ(shell.policies.back(), c.policy) << c.label;
        // Taken out of the map directly instead of being closed, so no close event can start a
        // later check and add a policy behind the next case.
        shell.open_windows.erase(c.label);
    }
}

TEST_F(WindowsTest, WelcomeAndAboutAreMadeOnceThenBroughtForward) {
    struct Case {
        void (*open)(shell::Shell&);
        const char* label;
        const char* page;
        const char* title;
        shell::Size size;
        bool minimizable;
    };
    const Case cases[] = {
        {open_welcome_window, "welcome", "welcome.html", "Welcome to Quorvella", {560, 640}, true},
        {open_about_window, "about", "about.html", "About Quorvella", {340, 330}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.open(shell);
        const std::string label = c.label;
        EXPECT_EQ(shell.take_calls(), (Calls{"create " + label + " " + c.page, "focus " + label}));
        const auto& spec = shell.open_windows.at(label).spec;
        EXPECT_EQ(spec.title, c.title);
        EXPECT_EQ(spec.inner_size, c.size);
        EXPECT_FALSE(spec.resizable);
        EXPECT_FALSE(spec.maximizable);
        EXPECT_EQ(spec.minimizable, c.minimizable);
        EXPECT_TRUE(spec.center);
        c.open(shell);
        EXPECT_EQ(shell.take_calls(), (Calls{"show " + label, "focus " + label}));
    }
    // With "about" closed the next open has to create it again and is refused. In contrast to the
    // main window, this leaves no log line.
    shell.fail_create_window = true;
    ASSERT_TRUE(shell.close("about").ok());
    open_about_window(shell);
    EXPECT_TRUE(testing::log_texts(dir / "data").empty()) << "dropped without a log line";
}

TEST_F(WindowsTest, WelcomeOrPopoverPicksWhatToBringForward) {
    // The welcome window wins and the popover is left alone.
    open_welcome_window(shell);
    shell.take_calls();
    show_welcome_or_popover(shell);
    EXPECT_EQ(shell.take_calls(), (Calls{"show welcome", "unminimize welcome", "focus welcome"}));
    ASSERT_TRUE(shell.close("welcome").ok());

    shell.take_calls();
    show_welcome_or_popover(shell);
    EXPECT_EQ(shell.take_calls(),
              (Calls{"place_top_right popover", "show popover", "focus popover"}));
    // The popover is visible by now, so it just gets the focus; a toggle would have hidden it.
    show_welcome_or_popover(shell);
    EXPECT_EQ(shell.take_calls(), Calls{"focus popover"});
}

TEST_F(WindowsTest, DroppedFilesGoToTheWindowTheyWereDroppedOn) {
    for (const char* name : {"a.mp4", "b.MOV", "notes.txt"}) {
        testing::write_file(dir / name, "x");
    }
    open_main_window(shell, std::nullopt);
    // The order matters: the popover comes first and queues the two videos, ".MOV" in capitals
    // included and the text file left out, so it reports 2. The main window then gets the same
    // files and reports 0.
    for (const char* label : {"popover", "main"}) {
        SCOPED_TRACE(label);
        shell.emitted.clear();
        WindowEvent enter;
        enter.kind = WindowEvent::Kind::DragEnter;
        shell.window_event(label, enter);
        WindowEvent leave;
        leave.kind = WindowEvent::Kind::DragLeave;
        shell.window_event(label, leave);
        WindowEvent drop;
        drop.kind = WindowEvent::Kind::Drop;
        drop.paths = {dir / "a.mp4", dir / "b.MOV", dir / "notes.txt"};
        shell.window_event(label, drop);
        // One event for the enter, one for the leave and two for the drop, which first switches
        // the hover mark off and then reports the count.
        ASSERT_EQ(shell.emitted.size(), 4u);
        for (const auto& e : shell.emitted) {
            EXPECT_EQ(e.label, label);
        }
        EXPECT_EQ(shell.emitted[0].event, "drop-hover");
        EXPECT_EQ(shell.emitted[0].payload, true);
        EXPECT_EQ(shell.emitted[1].payload, false);
        EXPECT_EQ(shell.emitted[2].event, "drop-hover");
        EXPECT_EQ(shell.emitted[2].payload, false);
        EXPECT_EQ(shell.emitted[3].event, "dropped");
        // The second drop of the same files queues nothing new.
        EXPECT_EQ(shell.emitted[3].payload, std::string(label) == "popover" ? 2 : 0);
    }
}

}  // namespace
}  // namespace qv

/*
 * Runs the start of the app and its run events against a fake shell, with folders and environment
 * set per test. Setup takes its settings from the environment, loads the state file, makes the
 * popover and leaves callbacks on the shell; the tests then call those callbacks by hand, as a
 * desktop would for a link, a second launch, a key press or a tray host. Background tasks are
 * recorded by name instead of run. Outcomes are read from the fake's windows, the log, the state
 * file and the context registered for that shell.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/startup.h"
#include "base/tasks.h"
#include "context/ctx.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "store/state.h"
#include "ui/pause.h"
#include "ui/status_line.h"

namespace qv {
namespace {

using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;

// Members are built from top to bottom: the folder comes first because the paths and variables
// after it use it. The variables given std::nullopt are cleared, so a value in the developer's own
// environment cannot change a result.
struct SetupFixture : ::testing::Test {
    TempDir dir;
    FakeShell shell;
    std::filesystem::path data = dir / "data";
    ScopedEnv data_env{"QUORVELLA_DATA_DIR", data.string()};
    ScopedEnv watch_env{"QUORVELLA_WATCH_DIR", std::nullopt};
    ScopedEnv api_env{"QUORVELLA_API", std::nullopt};
    ScopedEnv welcome_env{"QUORVELLA_SHOW_WELCOME", std::nullopt};
    ScopedEnv popover_env{"QUORVELLA_OPEN_POPOVER", std::nullopt};
    ScopedEnv home_env{"HOME", (dir / "home").string()};
    // Setup's background tasks are named here and never run: a scanner left
    // running would write into the next test's folders.
    std::shared_ptr<std::vector<std::string>> started =
        std::make_shared<std::vector<std::string>>();
    struct RecordTasks {
        explicit RecordTasks(std::shared_ptr<std::vector<std::string>> names) {
            replace_task_spawner([names](std::string name, std::function<void()>) {
                names->push_back(std::move(name));
            });
        }
        // Also removes a spawner that a test has put in place of this one.
        ~RecordTasks() { replace_task_spawner({}); }
    } record_tasks{started};

    void save(const State& state) {
        std::filesystem::create_directories(data);
        ASSERT_TRUE(save_state(data, state).ok());
    }
    // Call this after app_setup on the fixture's own shell; a test with a second shell uses
    // registered_ctx with that one.
    CtxPtr ctx() { return registered_ctx(shell); }
};

TEST_F(SetupFixture, WritesTheStartLineAndTheStatus) {
    ScopedEnv api("QUORVELLA_API", "http://127.0.0.1:9/");
    ASSERT_TRUE(app_setup(shell).ok());
    // The watch folder is not set, so it becomes Documents/Zoom under HOME; the slash at the end
    // of the API address is dropped.
    EXPECT_EQ(testing::log_texts(data),
              std::vector<std::string>{"Quorvella 0.12.2 started; watching " +
                                       (dir / "home" / "Documents" / "Zoom").string() +
                                       "; api http://127.0.0.1:9"});
    EXPECT_EQ(shell.item_texts["status"], "Sign in to upload your Zoom recordings");
    EXPECT_EQ(shell.policy, shell::ActivationPolicy::Accessory);
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    // The mask removes the file type bits. What remains gives the owner everything and others
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing changed, so nothing was saved.
    EXPECT_FALSE(std::filesystem::exists(data / "state.json"));
}

TEST_F(SetupFixture, StartsTheBackgroundTasksInOrder) {
    ASSERT_TRUE(app_setup(shell).ok());
    // The whole list is compared, so a task added, lost or moved in setup needs a change here.
    EXPECT_EQ(*started, (std::vector<std::string>{"watch folder", "tray status", "lessons poll",
                                                  "update schedule"}));
}

TEST_F(SetupFixture, HandsTheLinksOfALaunchToTheDeepLinkHandler) {
    ASSERT_TRUE(app_setup(shell).ok());
    ASSERT_TRUE(shell.open_urls);
    // The links' own task runs here, in place; setup's stay only named.
    replace_task_spawner([](std::string name, std::function<void()> work) {
        if (name == "links") {
            work();
        }
    });
    // The part after the question mark may hold a secret, so the log cuts the first link there;
    // the second has none and is logged in full.
    shell.open_urls({"quorvella://linked?code=secret", "quorvella://nothing"});
    const auto lines = testing::log_texts(data);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "opened quorvella://linked?\u2026");
    EXPECT_EQ(lines.back(), "opened quorvella://nothing");
}

TEST_F(SetupFixture, CreatesTheHiddenPopover) {
    ASSERT_TRUE(app_setup(shell).ok());
    const auto& popover = shell.open_windows.at("popover");
    EXPECT_EQ(popover.spec.url, "index.html");
    EXPECT_EQ(popover.spec.inner_size, (shell::Size{360, 580}));
    EXPECT_FALSE(popover.visible);
    EXPECT_TRUE(popover.spec.always_on_top);
    EXPECT_FALSE(popover.spec.decorations);
}

TEST_F(SetupFixture, PopoverThatCannotBeMadeFailsSetup) {
    shell.fail_create_window = true;
    EXPECT_FALSE(app_setup(shell).ok());
}

TEST_F(SetupFixture, WelcomeDecisionTable) {
    struct Case {
        bool signed_in;
        bool onboarded;
        std::optional<std::string> show_welcome;
        bool welcome_opens;
        bool onboarded_after;
    };
    // Two rules decide. A session with onboarded unset marks the user onboarded and opens nothing,
    // even with 1 set. Otherwise the window opens when the user is not onboarded, or when the
    // variable is exactly 1: row five opens, while a blank before or after the 1 and the spelling
    // 01 do not.
    const std::vector<Case> cases = {
        {false, false, std::nullopt, true, false},
        {false, false, "0", true, false},
        {true, false, "1", false, true},
        {false, true, std::nullopt, false, true},
        {true, true, "1", true, true},
        {false, true, "true", false, true},
        {false, true, " 1", false, true},
        {false, true, "1 ", false, true},
        {false, true, "01", false, true},
    };
    for (const auto& c : cases) {
        // Row three reads 101: signed in, not onboarded, variable 1.
        SCOPED_TRACE(std::to_string(c.signed_in) + std::to_string(c.onboarded) +
                     c.show_welcome.value_or("<unset>"));
        TempDir fresh;
        ScopedEnv data_dir("QUORVELLA_DATA_DIR", fresh.path().string());
        ScopedEnv welcome("QUORVELLA_SHOW_WELCOME", c.show_welcome);
        State state;
        state.onboarded = c.onboarded;
        if (c.signed_in) {
            state.session = Session{"a", "r", 1, "https://auth", "k", std::nullopt};
        }
        ASSERT_TRUE(save_state(fresh.path(), state).ok());
        FakeShell app;
        ASSERT_TRUE(app_setup(app).ok());
        EXPECT_EQ(app.open_windows.contains("welcome"), c.welcome_opens);
        EXPECT_EQ(load_state(fresh.path()).onboarded, c.onboarded_after);
        EXPECT_EQ(registered_ctx(app)->state.lock()->onboarded, c.onboarded_after);
    }
}

TEST_F(SetupFixture, OpenPopoverOnlyForExactlyOne) {
    {
        // The blank is not trimmed, so this counts as not set.
        ScopedEnv open("QUORVELLA_OPEN_POPOVER", " 1");
        ASSERT_TRUE(app_setup(shell).ok());
        EXPECT_FALSE(shell.open_windows.at("popover").visible);
        EXPECT_FALSE(ctx()->ui.lock()->pinned);
    }
    FakeShell other;
    ScopedEnv open("QUORVELLA_OPEN_POPOVER", "1");
    ASSERT_TRUE(app_setup(other).ok());
    EXPECT_TRUE(other.open_windows.at("popover").visible);
    EXPECT_TRUE(registered_ctx(other)->ui.lock()->pinned);
    // Pinned before shown: losing the focus keeps it open.
    shell::WindowEvent blur;
    blur.kind = shell::WindowEvent::Kind::FocusChanged;
    other.window_event("popover", blur);
    EXPECT_TRUE(other.open_windows.at("popover").visible);
}

TEST_F(SetupFixture, BrokenStateGivesDefaultsAndIsKeptAside) {
    std::filesystem::create_directories(data);
    testing::write_file(data / "state.json", "{\"paused\": tru");
    ASSERT_TRUE(app_setup(shell).ok());
    EXPECT_EQ(*ctx()->state.lock(), State{});
    // Setup only reads the broken file; it is moved aside at the first save, here made by
    // flip_pause, which also turns the default false into true.
    EXPECT_EQ(testing::read_file(data / "state.json"), "{\"paused\": tru");
    flip_pause(*ctx());
    EXPECT_EQ(testing::read_file(data / "state.json.bad"), "{\"paused\": tru");
    EXPECT_TRUE(load_state(data).paused);
}

TEST_F(SetupFixture, DataFolderFallsBackToTheShellsFolder) {
    // With the variable cleared, the folder can come only from the shell, and the first setup
    // fails for want of both.
    ScopedEnv unset("QUORVELLA_DATA_DIR", std::nullopt);
    EXPECT_FALSE(app_setup(shell).ok());  // the shell has none to give
    shell.data_dir = dir / "appdata";
    ASSERT_TRUE(app_setup(shell).ok());
    EXPECT_EQ(ctx()->data_dir, dir / "appdata");
}

TEST_F(SetupFixture, RunEventsKeepTheAppAndEndTheEngineGroup) {
    ASSERT_TRUE(app_setup(shell).ok());

    // An exit request without a code is refused, which keeps the app alive; one with a code, even
    // 0, is let through.
    shell::RunEvent by_itself;
    by_itself.kind = shell::RunEvent::Kind::ExitRequested;
    on_run_event(shell, by_itself);
    EXPECT_TRUE(by_itself.prevent_exit);

    shell::RunEvent quit;
    quit.kind = shell::RunEvent::Kind::ExitRequested;
    quit.exit_code = 0;
    on_run_event(shell, quit);
    EXPECT_FALSE(quit.prevent_exit);

    const pid_t engine = ::fork();
    // The child waits in a process group of its own. Both sides call setpgid because either may
    // run first, and the group has to exist before the signal goes out. The child leaves by _exit,
    // so it never runs the test program's own cleanup.
    if (engine == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(engine, engine);
    *ctx()->engine_pid.lock() = static_cast<std::uint32_t>(engine);
    shell::RunEvent exit;
    exit.kind = shell::RunEvent::Kind::Exit;
    on_run_event(shell, exit);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Ids that would reach our own group or every process are never signalled.
    for (const std::uint32_t id : {0u, 1u}) {
        *ctx()->engine_pid.lock() = id;
        // To kill, a target of 0 is the caller's group and -1 is every process it may signal,
        // which is what ids 0 and 1 become once negated.
        on_run_event(shell, exit);
    }
    // Getting here is the proof: a wrong signal would have ended this process.
    SUCCEED();
}

TEST_F(SetupFixture, SecondLaunchAndShortcutToggleThePopover) {
    ASSERT_TRUE(run(shell, {}) == 0);
    ASSERT_TRUE(shell.second_instance);
    shell.second_instance({}, "/");
    EXPECT_TRUE(shell.open_windows.at("popover").visible);
    // A release is ignored; if it toggled too, each stroke would show and hide the popover at
    // once.
    shell.shortcut_handler(shell::KeyState::Released);
    EXPECT_TRUE(shell.open_windows.at("popover").visible);
    shell.shortcut_handler(shell::KeyState::Pressed);
    EXPECT_FALSE(shell.open_windows.at("popover").visible);
}

// Without a tray host the log says how to reach the popover, naming the
// shortcut only where it was bound.
TEST_F(SetupFixture, NoTrayHostAdviceNamesOnlyWhatWorks) {
    const std::string unavailable = "the global shortcut is not available on this desktop (why)";
    struct Case {
        std::optional<std::string> shortcut_failure;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         {"tray: no tray host is running; Alt+Super+L or starting Quorvella again shows the "
          "popover"}},
        {unavailable,
         {"shortcut: " + unavailable,
          "tray: no tray host is running; starting Quorvella again shows the popover"}},
    };
    for (const Case& c : cases) {
        FakeShell fresh;
        fresh.tray_host = false;
        fresh.shortcut_failure = c.shortcut_failure;
        // Removes the last case's log, so the lines found belong to this run.
        std::filesystem::remove_all(data);
        ASSERT_EQ(run(fresh, {}), 0);
        auto lines = testing::log_texts(data);
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // the start line
        EXPECT_EQ(lines, c.lines);
    }
}

// A desktop portal answers the binding after setup, or never: the advice
// waits for the answer and names the shortcut only once it is bound; a tray
// host that takes the icon after the advice is said once, and one that comes
// before the answer makes the advice moot.
TEST_F(SetupFixture, AdviceWaitsForTheShortcutAndTheTrayHost) {
    const std::string no_host_with =
        "tray: no tray host is running; Alt+Super+L or starting "
        "Quorvella again shows the popover";
    const std::string no_host_without =
        "tray: no tray host is running; starting Quorvella again shows the popover";
    const std::string appeared = "tray: a tray host appeared; the icon is in the tray";
    const std::string refused = "the desktop portal did not bind the global shortcut (refused)";
    struct Step {
        enum Kind { Bound, Refused, HostAppeared } kind;
    };
    struct Case {
        const char* name;
        bool tray_host;
        std::vector<Step::Kind> after_setup;
        std::vector<std::string> lines;
    };
    // Only the first answer counts: a refusal followed by a binding keeps the advice without the
    // shortcut. The second of two host notices adds no line, and a host present from the start is
    // never announced. Empty lists mean silence is expected.
    const std::vector<Case> cases = {
        {"no answer yet", false, {}, {}},
        {"bound later", false, {Step::Bound}, {no_host_with}},
        {"refused later", false, {Step::Refused}, {"shortcut: " + refused, no_host_without}},
        {"answered twice",
         false,
         {Step::Refused, Step::Bound},
         {"shortcut: " + refused, no_host_without}},
        {"a host after the advice",
         false,
         {Step::Bound, Step::HostAppeared, Step::HostAppeared},
         {no_host_with, appeared}},
        {"a host before the answer", false, {Step::HostAppeared, Step::Bound}, {}},
        {"a host from the start", true, {Step::Bound, Step::HostAppeared}, {}},
        {"refused with a host", true, {Step::Refused}, {"shortcut: " + refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell fresh;
        fresh.tray_host = c.tray_host;
        // The shell leaves the shortcut unanswered, so run returns before the advice can be
        // decided.
        fresh.shortcut_pending = true;
        std::filesystem::remove_all(data);
        ASSERT_EQ(run(fresh, {}), 0);
        // Both callbacks have to be in place even when a tray host was there from the start.
        ASSERT_TRUE(fresh.shortcut_bound);
        ASSERT_TRUE(fresh.tray_host_appeared);
        for (const Step::Kind step : c.after_setup) {
            switch (step) {
                case Step::Bound:
                    // An empty result means the shortcut was bound; a failed one carries the
                    // reason that ends up in the log.
                    fresh.shortcut_bound({});
                    break;
                case Step::Refused:
                    fresh.shortcut_bound(fail(refused));
                    break;
                case Step::HostAppeared:
                    fresh.tray_host_appeared();
                    break;
            }
        }
        auto lines = testing::log_texts(data);
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // the start line
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace qv

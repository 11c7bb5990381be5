#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <future>
#include <tuple>

#include <system_error>
#include <thread>

#include "base/tasks.h"
#include "base/text.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/page_call.h"
#include "fakes/test_support.h"
#include "ui/async_commands.h"
#include "ui/dispatcher.h"
#include "ui/folder_commands.h"
#include "ui/snapshot.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using shell::MenuEntry;
using testing::ClosedPort;
using testing::FakeShell;
using testing::page_call;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Waits for work a command handed to a task of its own; bounded so that a
// broken command fails instead of hanging.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 60'000; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

void set_mtime(const fs::path& path, std::int64_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct DispatcherTest : testing::CtxTest {
    DispatcherTest() : testing::CtxTest({.data_folder = "data"}) {}

    fs::path watch = folder("Zoom");
    ClosedPort nobody;
    ScopedEnv api{"QUORVELLA_API", nobody.base()};
    ScopedEnv home{"HOME", (dir / "home").string()};

    void SetUp() override {
        make(State{}, watch.string());
        ASSERT_TRUE(shell.create_window({.label = "popover", .url = "index.html"}).ok());
        // A sign-in that already runs starts no second one, so the table
        // below reaches no browser and no network.
        ctx->signing_in = true;
    }
    void TearDown() override { (void)LESSONS_WAKE.take(); }

    // Twelve Zoom recordings, rec01 the oldest.
    void twelve_recordings() {
        for (int i = 1; i <= 12; ++i) {
            const std::string name = (i < 10 ? "rec0" : "rec") + std::to_string(i);
            fs::create_directories(watch / name);
            write_file(watch / name / "video.mp4", "not really a movie");
            set_mtime(watch / name / "video.mp4", 1'700'000'000 + i * 60);
        }
    }
};

TEST_F(DispatcherTest, EveryNameOfTheTableIsHandledAndSynchronousOnesAnswerAtOnce) {
    struct Case {
        std::string command;
        std::string args;
        bool asynchronous;
        bool ok;
        std::optional<std::string> answer;  // the answer's text, when it is fixed here
    };
    const std::string null = "null";
    const std::vector<Case> cases = {
        {"about", "{}", true, true, null},
        {"ask_folder_again", "{}", true, true, "true"},
        {"change_folder", "{}", false, true, null},
        {"check_updates", "{}", false, true, null},
        {"convert", R"({"path":"/nowhere/double_click_to_convert"})", false, true, null},
        {"copy_share", R"({"id":"L1"})", true, false, "Sign in first"},
        {"delete_account", "{}", false, true, null},
        {"download", R"({"id":"L1"})", true, false, std::nullopt},
        {"enqueue_paths", R"({"paths":[]})", false, true, "0"},
        {"finish_onboarding", "{}", true, true, null},
        {"folder_status", "{}", true, true, std::nullopt},
        {"hide", "{}", false, true, null},
        {"js_error", R"({"msg":"oops"})", false, true, null},
        {"open_dashboard", "{}", false, true, null},
        {"open_editor", R"({"id":"L1"})", true, false, std::nullopt},
        {"open_editor_in_browser", R"({"id":"L1"})", false, true, null},
        {"open_lesson", R"({"id":"L1"})", false, true, null},
        {"open_lesson_in_app", R"({"id":"L1"})", false, true, null},
        {"open_main", "{}", true, true, null},
        {"open_privacy", "{}", false, true, null},
        {"open_url", R"({"url":"https://elsewhere.example/"})", false, true, null},
        {"open_welcome", "{}", true, true, null},
        {"pick_files", "{}", false, true, null},
        {"popover_opened", "{}", false, true, null},
        {"publish", R"({"id":"L1"})", false, true, null},
        {"quit", "{}", false, true, null},
        {"recent_recordings", "{}", true, true, "[]"},
        {"restart", "{}", false, true, null},
        {"retry", R"({"key":"/k"})", false, true, null},
        {"retry_lesson", R"({"id":"L1"})", true, false, commands::kCannotRemake},
        {"reveal", R"({"path":"/tmp/x.mp4"})", false, true, null},
        {"set_autostart", R"({"on":true})", false, true, null},
        {"set_pinned", R"({"on":true})", false, true, null},
        {"sign_in", "{}", false, true, null},
        {"sign_out", "{}", false, true, null},
        {"snapshot", "{}", false, true, std::nullopt},
        {"take_pending_select", "{}", false, true, "\"L1\""},  // set by open_lesson_in_app
        {"toggle_pause", "{}", false, true, null},
        {"upload_as_new", R"({"key":"/k"})", false, true, null},
    };
    ASSERT_EQ(cases.size(), 39u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto call = page_call(shell, c.command, c.args);
        EXPECT_TRUE(call.taken);
        if (!c.asynchronous) {
            EXPECT_TRUE(call.responder->answer().has_value()) << "answered before returning";
        }
        const auto answer = call.responder->wait();
        EXPECT_EQ(answer.ok, c.ok) << answer.text;
        if (c.answer) {
            EXPECT_EQ(answer.text, *c.answer);
        }
        EXPECT_EQ(call.responder->answers(), 1);
    }
    // The lesson's own task shows it in the main window.
    EXPECT_TRUE(eventually([&] {
        return std::any_of(shell.emitted.begin(), shell.emitted.end(),
                           [](const auto& e) { return e.event == "select"; });
    }));
    EXPECT_EQ(shell.exits, (std::vector<int>{0, 0}));  // quit, then restart
    EXPECT_EQ(shell.restarts, 1);
}

TEST_F(DispatcherTest, FolderCommandsAnswerFromATaskAsTheyWouldInline) {
    twelve_recordings();
    ctx->state.lock()->done[path_text(watch / "rec12")] =
        Done{"Done one", std::nullopt, 1'700'000'000, "lesson queued"};
    fs::create_directories(watch / "waiting");
    write_file(watch / "waiting" / "double_click_to_convert_01", "");
    const std::string status = compact_json(folder_status_json(commands::folder_status(*ctx)));
    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    for (const auto& r : commands::recent_recordings(*ctx, 5)) {
        recent.push_back(recent_recording_json(r));
    }

    for (const auto& [command, args, inline_answer] :
         {std::tuple{"folder_status", "{}", status},
          std::tuple{"recent_recordings", R"({"n":5})", compact_json(recent)}}) {
        SCOPED_TRACE(command);
        struct ThreadResponder final : shell::Responder {
            std::promise<std::pair<std::thread::id, std::string>> answered;
            void resolve(const nlohmann::json& value) override { resolve_text(value.dump()); }
            void resolve_text(const std::string& text) override {
                answered.set_value({std::this_thread::get_id(), text});
            }
            void reject(const std::string& text) override { resolve_text("rejected: " + text); }
        };
        auto responder = std::make_shared<ThreadResponder>();
        auto answer = responder->answered.get_future();
        shell::InvokeRequest request;
        request.window = "popover";
        request.command = command;
        request.args = nlohmann::json::parse(args);
        request.responder = responder;
        ASSERT_TRUE(invoke_handler(shell, std::move(request)));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto [thread, text] = answer.get();
        // Not on the thread that delivered the call (the main thread in the program).
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(text, inline_answer);
    }
}

TEST_F(DispatcherTest, NamesOutsideTheTableAreLeftToTheShell) {
    for (const std::string name : {"Quit", "quit ", " quit", "nope", "", "hid", "snapshots", "QUIT",
                                   "open_editor_in_browser_"}) {
        SCOPED_TRACE(name);
        auto call = page_call(shell, name);
        EXPECT_FALSE(call.taken);
        EXPECT_FALSE(call.responder->answer().has_value());
    }
    EXPECT_TRUE(shell.exits.empty());
}

TEST_F(DispatcherTest, InputsThatCannotBeReadAreRefusedAndChangeNothing) {
    twelve_recordings();
    const auto recent = [](int count, int newest) {
        std::vector<std::string> paths;
        for (int i = newest; i > newest - count; --i) {
            paths.push_back(std::string(i < 10 ? "rec0" : "rec") + std::to_string(i));
        }
        return paths;
    };
    struct Case {
        std::string command;
        std::string args;
        std::optional<std::vector<std::string>> folders;  // newest first; nothing: refused
    };
    const std::vector<Case> cases = {
        {"recent_recordings", "{}", recent(3, 12)},
        {"recent_recordings", R"({"n":null})", recent(3, 12)},
        {"recent_recordings", R"({"n":25})", recent(10, 12)},
        {"recent_recordings", R"({"n":10})", recent(10, 12)},
        {"recent_recordings", R"({"n":1})", recent(1, 12)},
        {"recent_recordings", R"({"n":0})", std::vector<std::string>{}},
        {"recent_recordings", R"({"n":-1})", std::nullopt},
        {"recent_recordings", R"({"n":1.5})", std::nullopt},
        {"recent_recordings", R"({"n":2.0})", std::nullopt},
        {"recent_recordings", R"({"n":"5"})", std::nullopt},
        {"recent_recordings", R"({"n":true})", std::nullopt},
        {"recent_recordings", R"({"n":99999999999999999999999})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto call = page_call(shell, c.command, c.args);
        const auto answer = std::optional(call.responder->wait());
        ASSERT_EQ(answer->ok, c.folders.has_value()) << answer->text;
        if (!c.folders) {
            EXPECT_TRUE(answer->text.starts_with("invalid arguments for command recent_recordings"))
                << answer->text;
            EXPECT_NE(answer->text.find("`n`"), std::string::npos) << answer->text;
            continue;
        }
        std::vector<std::string> folders;
        for (const auto& item : nlohmann::json::parse(answer->text)) {
            folders.push_back(fs::path(item["path"].get<std::string>()).parent_path().filename());
        }
        EXPECT_EQ(folders, *c.folders);
    }

    // Refused inputs leave the retry set, the pin and the queue as they were.
    struct Refused {
        std::string command;
        std::string args;
        std::string names;  // what the error names
    };
    const std::vector<Refused> refused = {
        {"retry", "{}", "missing required key `key`"},
        {"retry", R"({"key":5})", "key `key`: invalid type: integer `5`, expected a string"},
        {"retry", R"({"key":null})", "key `key`: invalid type: null, expected a string"},
        {"set_pinned", R"({"on":"true"})", "key `on`: invalid type: string \"true\""},
        {"set_pinned", R"({"on":1})", "key `on`: invalid type: integer `1`"},
        {"enqueue_paths", R"({"paths":["/a.mp4",3]})", "key `paths`"},
        {"enqueue_paths", R"({"paths":"/a.mp4"})", "key `paths`"},
        {"open_main", R"({"section":5})", "key `section`"},
        {"upload_as_new", R"({"id":"/k"})", "missing required key `key`"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto call = page_call(shell, c.command, c.args);
        const auto answer = call.responder->wait();
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find("command " + c.command), std::string::npos) << answer.text;
        EXPECT_NE(answer.text.find(c.names), std::string::npos) << answer.text;
    }
    EXPECT_TRUE(ctx->retry_now.lock()->empty());
    EXPECT_FALSE(ctx->ui.lock()->pinned);
    EXPECT_TRUE(ctx->manual_queue.lock()->empty());
    EXPECT_TRUE(ctx->ui.lock()->uploads.empty());
    EXPECT_FALSE(shell.open_windows.contains("main"));
}

TEST_F(DispatcherTest, KeysNoCommandReadsAreIgnored) {
    ASSERT_TRUE(shell.show("popover").ok());
    auto hidden = page_call(shell, "hide", R"({"anything":[1,2],"key":null})");
    EXPECT_EQ(hidden.responder->answer()->text, "null");
    EXPECT_FALSE(shell.open_windows.at("popover").visible);

    auto pinned = page_call(shell, "set_pinned", R"({"on":true,"extra":"x"})");
    EXPECT_TRUE(pinned.responder->answer()->ok);
    EXPECT_TRUE(ctx->ui.lock()->pinned);
}

TEST_F(DispatcherTest, OpenMainWithoutOrWithNullSectionIsTheSame) {
    for (const std::string args : {"{}", R"({"section":null})"}) {
        SCOPED_TRACE(args);
        // Gone without its closing event, whose handler outlives the test.
        shell.open_windows.erase("main");
        shell.window_handlers.erase("main");
        shell.take_calls();
        auto call = page_call(shell, "open_main", args);
        EXPECT_EQ(call.responder->wait().text, "null");
        const auto calls = shell.take_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "create main main.html"), calls.end());
    }
    auto at_uploads = page_call(shell, "open_main", R"({"section":"uploads"})");
    EXPECT_EQ(at_uploads.responder->wait().text, "null");
    EXPECT_EQ(shell.emitted.back().event, "section");
    EXPECT_EQ(shell.emitted.back().payload, "uploads");
}

TEST_F(DispatcherTest, AnAsynchronousCommandThatCannotGetAThreadIsRefused) {
    replace_task_spawner([](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto call = page_call(shell, "open_main", "{}");
    replace_task_spawner({});
    const auto answer = call.responder->answer();
    ASSERT_TRUE(answer) << "the page would wait for ever";
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->text.starts_with("cannot start a task: ")) << answer->text;
    EXPECT_FALSE(shell.window_exists("main"));
}

TEST_F(DispatcherTest, OnlyTheApplicationsOwnPagesMayCall) {
    for (const std::string window : {"edit-abc", "", "Main"}) {
        SCOPED_TRACE(window);
        auto call = page_call(shell, "set_pinned", R"({"on":true})", window);
        EXPECT_TRUE(call.taken);
        ASSERT_TRUE(call.responder->answer().has_value());
        EXPECT_FALSE(call.responder->answer()->ok);
    }
    EXPECT_FALSE(ctx->ui.lock()->pinned);
    for (const std::string window : {"popover", "main", "welcome", "about"}) {
        EXPECT_TRUE(page_call(shell, "snapshot", "{}", window).responder->answer()->ok) << window;
    }
}

TEST_F(DispatcherTest, CommandsOnTheContextWaitForItToBeManaged) {
    FakeShell bare;
    ASSERT_TRUE(
        bare.create_window({.label = "popover", .url = "index.html", .visible = true}).ok());
    auto snap = page_call(bare, "snapshot");
    ASSERT_TRUE(snap.responder->answer().has_value());
    EXPECT_FALSE(snap.responder->answer()->ok);
    EXPECT_NE(snap.responder->answer()->text.find("`ctx`"), std::string::npos);
    EXPECT_NE(snap.responder->answer()->text.find("snapshot"), std::string::npos);
    // A command of the window alone needs no context.
    auto hidden = page_call(bare, "hide");
    EXPECT_TRUE(hidden.responder->answer()->ok);
    EXPECT_FALSE(bare.open_windows.at("popover").visible);
}

}  // namespace
}  // namespace qv

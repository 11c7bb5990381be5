#include <gtest/gtest.h>

#include <thread>

#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/page_call.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "ui/async_commands.h"
#include "ui/folder_commands.h"
#include "ui/sync_commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using shell::MenuEntry;
using testing::FakeService;
using testing::FakeShell;
using testing::log_texts;
using testing::page_call;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Answer = FakeService::Answer;

struct CommandsTest : testing::CtxTest {
    CommandsTest() : testing::CtxTest({.data_folder = "data"}) {}

    fs::path watch = folder("Zoom");
    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};
    ScopedEnv home{"HOME", (dir / "home").string()};

    void SetUp() override {
        LESSONS_WAKE.take();
        make(State{});
    }
    void TearDown() override { LESSONS_WAKE.take(); }

    // The context watches the Zoom folder unless told otherwise.
    void make(State state, std::optional<std::string> watch_dir = std::nullopt) {
        testing::CtxTest::make(std::move(state), watch_dir.value_or(watch.string()));
    }
    void sign_in() {
        ctx->state.lock()->session =
            Session{"acc-1", "ref-1", 4'000'000'000, "https://auth.example", "k", "t@x.org"};
    }
    void add_lesson(const std::string& id, std::optional<std::string> recording_id) {
        Lesson lesson;
        lesson.id = id;
        lesson.title = "Lesson " + id;
        lesson.status = "done";
        lesson.recording_id = std::move(recording_id);
        ctx->ui.lock()->lessons.push_back(lesson);
    }
    testing::RecordingResponder::Answer call(const std::string& command,
                                             const std::string& args = "{}") {
        return page_call(shell, command, args).responder->wait();
    }
};

TEST_F(CommandsTest, QuitAndRestartAskWhileARecordingRuns) {
    struct Case {
        std::string command;
        std::optional<UploadState> state;  // the row's state; nothing: no row
        std::uint8_t pct;
        bool busy;
        std::optional<std::string> tus_url;
        std::optional<bool> keep;  // the dialog's answer; nothing: no dialog expected
        std::string message;
        std::string buttons;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"quit", std::nullopt, 0, true, std::nullopt, std::nullopt, "", "", true},
        {"quit", UploadState::Uploading, 42, false, std::nullopt, std::nullopt, "", "", true},
        {"quit", UploadState::Uploading, 42, true, "https://store/u/1", false,
         "An upload is 42% done. Quit anyway? It will continue from here next time.",
         "Keep Uploading/Quit", true},
        {"quit", UploadState::Uploading, 42, true, std::nullopt, true,
         "An upload is 42% done. Quit anyway? It will start again next time.",
         "Keep Uploading/Quit", false},
        {"restart", UploadState::Making, 7, true, std::nullopt, true,
         "A lesson is being made on this computer (7% done). Restart anyway? It starts again next "
         "time.",
         "Keep Making/Restart", false},
        {"restart", UploadState::Making, 7, true, std::nullopt, false,
         "A lesson is being made on this computer (7% done). Restart anyway? It starts again next "
         "time.",
         "Keep Making/Restart", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + (c.state ? upload_state_word(*c.state) : "-") + " " +
                     c.message);
        FakeShell app;
        auto context = qv::testing::make_wired_ctx(app, data, watch.string(), "status", State{});
        app.manage(context);
        ASSERT_TRUE(app.create_window({.label = "popover", .url = "index.html"}).ok());
        if (c.state) {
            set_upload_row(*context, "/r/a", "A", *c.state, c.pct, "");
        }
        if (c.tus_url) {
            Inflight record;
            record.tus_url = c.tus_url;
            context->state.lock()->inflight["/r/a"] = record;
        }
        context->recording_busy = c.busy;
        if (c.keep) {
            app.dialog_answers.push_back(*c.keep);
        }
        auto answered = page_call(app, c.command);
        EXPECT_EQ(answered.responder->answer()->text, "null");
        ASSERT_EQ(app.dialogs.size(), c.keep ? 1u : 0u);
        if (c.keep) {
            EXPECT_EQ(app.dialogs[0].message, c.message);
            EXPECT_EQ(app.dialogs[0].ok_label + "/" + app.dialogs[0].cancel_label, c.buttons);
        }
        EXPECT_EQ(app.exits.size(), c.ends ? 1u : 0u);
        EXPECT_EQ(app.restarts, c.ends && c.command == "restart" ? 1 : 0);
    }
}

TEST_F(CommandsTest, UploadAsNewStartsTheSameRecordingAfresh) {
    {
        auto state = ctx->state.lock();
        state->inflight["/r/a"] = Inflight{"rec-1", "/r/a", "https://store/u/1", 900, true, false};
    }
    set_upload_row(*ctx, "/r/a", "Algebra", UploadState::Conflict, 64, "Changed since");
    const std::uint64_t first_at = ctx->ui.lock()->uploads["/r/a"].at;

    EXPECT_EQ(call("upload_as_new", R"({"key":"/r/a"})").text, "null");
    const Inflight expected{"rec-1", "/r/a", std::nullopt, 900, false, true};
    EXPECT_EQ(ctx->state.lock()->inflight.at("/r/a"), expected);
    EXPECT_EQ(load_state(data).inflight.at("/r/a"), expected);
    const UploadRow row = ctx->ui.lock()->uploads.at("/r/a");
    EXPECT_EQ(
        row, (UploadRow{"/r/a", "Algebra", UploadState::Waiting, 0, "Starting a fresh upload\u2026",
                        first_at, std::nullopt, std::nullopt}));
    EXPECT_TRUE(ctx->retry_now.lock()->contains("/r/a"));
    EXPECT_EQ(log_texts(data).back(), "/r/a: starting a fresh upload");

    // A key with neither a record nor a row: saved all the same, untitled row.
    fs::remove(data / "state.json");
    EXPECT_EQ(call("upload_as_new", R"({"key":"/r/b"})").text, "null");
    EXPECT_TRUE(fs::exists(data / "state.json"));
    EXPECT_FALSE(load_state(data).inflight.contains("/r/b"));
    EXPECT_EQ(ctx->ui.lock()->uploads.at("/r/b").title, "");
    EXPECT_EQ(*ctx->retry_now.lock(), (std::set<std::string>{"/r/a", "/r/b"}));
}

TEST_F(CommandsTest, CopyShareCopiesTheLinkAndShowsTheLessonShared) {
    sign_in();
    add_lesson("a/b", "rec-1");
    service.on("POST", "/api/jobs/a/b/share", {Answer{200, R"({"url":"https://s.example/x"})"}});
    EXPECT_EQ(call("copy_share", R"({"id":"a/b"})").text, "null");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/jobs/a%2Fb/share");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"shared", true}}));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer acc-1");
    EXPECT_EQ(shell.clipboard, std::vector<std::string>{"https://s.example/x"});
    const Lesson lesson = ctx->ui.lock()->lessons.at(0);
    EXPECT_TRUE(lesson.shared);
    EXPECT_EQ(lesson.share_url, "https://s.example/x");
    EXPECT_EQ(log_texts(data).back(), "share link copied for a/b");

    // A lesson the list does not hold yet is copied too.
    service.on("POST", "/api/jobs/new/share", {Answer{200, R"({"url":"https://s.example/n"})"}});
    EXPECT_EQ(call("copy_share", R"({"id":"new"})").text, "null");
    EXPECT_EQ(shell.clipboard.back(), "https://s.example/n");
    EXPECT_EQ(log_texts(data).back(), "share link copied for new");
}

TEST_F(CommandsTest, CopyShareFailures) {
    struct Case {
        bool signed_in;
        Answer answer;
        std::string rejection;
    };
    const std::vector<Case> cases = {
        {false, Answer{200, R"({"url":"https://s.example/x"})"}, "Sign in first"},
        {true, Answer{401, ""}, "Sign in again"},
        {true, Answer{503, ""}, "server trouble (503)"},
        {true, Answer{404, R"({"error":"no such lesson"})"},
         "/api/jobs/L1/share 404: no such lesson"},
        {true, Answer{200, R"({"link":"https://s.example/x"})"}, "no url"},
        {true, Answer{200, R"({"url":7})"}, "no url"},
        {true, Answer{200, R"(["https://s.example/x"])"}, "no url"},
    };
    add_lesson("L1", "rec-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rejection);
        ctx->state.lock()->session.reset();
        if (c.signed_in) {
            sign_in();
        }
        service.clear_requests();
        service.on("POST", "/api/jobs/L1/share", {c.answer});
        const auto lines = log_texts(data).size();
        const auto answer = call("copy_share", R"({"id":"L1"})");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.rejection);
        EXPECT_EQ(service.count("POST", "/api/jobs/L1/share"), c.signed_in ? 1u : 0u);
        EXPECT_TRUE(shell.clipboard.empty());
        EXPECT_FALSE(ctx->ui.lock()->lessons.at(0).shared);
        EXPECT_EQ(log_texts(data).size(), lines);
    }
}

TEST_F(CommandsTest, RetryLessonQueuesANewJobOfItsRecording) {
    add_lesson("L1", "rec-1");
    add_lesson("L2", std::nullopt);
    struct Case {
        std::string id;
        bool signed_in;
        std::optional<Answer> answer;  // nothing: no request expected
        std::optional<std::string> rejection;
    };
    const std::vector<Case> cases = {
        {"L9", true, std::nullopt, commands::kCannotRemake},
        {"L2", true, std::nullopt, commands::kCannotRemake},
        {"l1", true, std::nullopt, commands::kCannotRemake},
        {"L1", false, std::nullopt, "Sign in first"},
        {"L1", true, Answer{402, R"({"error":"3 of 3 lessons used"})"},
         "free limit: 3 of 3 lessons used"},
        {"L1", true, Answer{502, ""}, "server trouble (502)"},
        {"L1", true, Answer{200, R"({"id":"job-2"})"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.rejection.value_or("queued"));
        ctx->state.lock()->session.reset();
        if (c.signed_in) {
            sign_in();
        }
        service.clear_requests();
        if (c.answer) {
            service.on("POST", "/api/jobs", {*c.answer});
        }
        const auto answer = call("retry_lesson", R"({"id":")" + c.id + R"("})");
        EXPECT_EQ(answer.ok, !c.rejection);
        EXPECT_EQ(answer.text, c.rejection.value_or("null"));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(
                nlohmann::json::parse(requests[0].body),
                nlohmann::json::parse(R"({"options":{"layout":"studio"},"recording_id":"rec-1"})"));
        }
        EXPECT_EQ(LESSONS_WAKE.take(), !c.rejection);
    }
    EXPECT_EQ(log_texts(data).back(), "retry: queued a new job for recording rec-1");
}

TEST_F(CommandsTest, OpenUrlOpensOnlyAddressesOnTheService) {
    ScopedEnv base("QUORVELLA_API", "https://svc.example:8443");
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://svc.example:8443", true},
        {"https://svc.example:8443/guide", true},
        {"https://svc.example:8443?from=about", true},
        {"https://svc.example:8443#top", true},
        {"https://svc.example:8443.evil.example/guide", false},
        {"https://svc.example:84430/guide", false},
        {"https://svc.example:8443@evil.example/", false},
        {"https://svc.example:8443\\@evil.example/", false},
        {"https://svc.example/guide", false},
        {"http://svc.example:8443/guide", false},
        {"https://svc.exam", false},
        {"https://svc.example.evil/", false},
        {"HTTPS://svc.example:8443/guide", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        shell.opened_urls.clear();
        EXPECT_EQ(call("open_url", nlohmann::json{{"url", c.url}}.dump()).text, "null");
        EXPECT_EQ(shell.opened_urls.size(), c.opens ? 1u : 0u) << c.url;
    }
    EXPECT_TRUE(log_texts(data).empty()) << "refusals write no line";
}

TEST_F(CommandsTest, ConvertOpensOnlyAMarkerInsideTheWatchFolder) {
    const fs::path sibling = dir / "Zoom2";
    for (const fs::path& folder :
         {watch / "m1", sibling / "m2", watch / "double_click_to_convert_x", dir / "elsewhere"}) {
        fs::create_directories(folder);
    }
    write_file(watch / "m1" / "double_click_to_convert_01", "");
    write_file(watch / "m1" / "notes.txt", "");
    write_file(sibling / "m2" / "double_click_to_convert_01", "");
    write_file(watch / "double_click_to_convert_x" / "video.mp4", "");
    write_file(dir / "elsewhere" / "double_click_to_convert_01", "");
    fs::create_directory_symlink(dir / "elsewhere", watch / "link");
    struct Case {
        fs::path path;
        bool opens;
    };
    const std::vector<Case> cases = {
        {watch / "m1" / "double_click_to_convert_01", true},
        {watch / "m1" / "." / "double_click_to_convert_01", true},
        {sibling / "m2" / "double_click_to_convert_01", false},  // begins with the folder's text
        {watch / ".." / "Zoom2" / "m2" / "double_click_to_convert_01", false},
        {watch / "link" / "double_click_to_convert_01", false},
        {watch / "m1" / "notes.txt", false},
        {watch / "double_click_to_convert_x" / "video.mp4", false},
        {watch, false},
        {"double_click_to_convert_01", false},
    };
    for (const Case& c : cases) {
        shell.take_calls();
        EXPECT_EQ(call("convert", nlohmann::json{{"path", c.path.string()}}.dump()).text, "null");
        const auto calls = shell.take_calls();
        if (c.opens) {
            EXPECT_EQ(calls,
                      std::vector<std::string>{
                          "open_path " + (watch / "m1" / "double_click_to_convert_01").string()});
            EXPECT_EQ(log_texts(data).back(), "opening " + c.path.string() + " in Zoom to convert");
        } else {
            EXPECT_TRUE(calls.empty()) << c.path;
        }
    }
    EXPECT_EQ(log_texts(data).size(), 2u);
}

TEST_F(CommandsTest, EnqueuePathsKeepsWhatLiesInsideTheWatchFolder) {
    const fs::path sibling = dir / "Zoom2";
    fs::create_directories(sibling);
    fs::create_directories(watch / "m1");
    write_file(watch / "m1" / "a.mp4", "x");
    write_file(watch / "b.mov", "x");
    write_file(sibling / "c.mp4", "x");
    fs::create_symlink(sibling / "c.mp4", watch / "c-link.mp4");

    const auto only_outside = call(
        "enqueue_paths",
        nlohmann::json{{"paths",
                        {(sibling / "c.mp4").string(), (watch / ".." / "Zoom2" / "c.mp4").string(),
                         (watch / "c-link.mp4").string(), "/etc/passwd"}}}
            .dump());
    EXPECT_EQ(only_outside.text, "0");
    EXPECT_TRUE(ctx->manual_queue.lock()->empty());
    EXPECT_TRUE(log_texts(data).empty()) << "paths outside are dropped without a line";

    const auto queued =
        call("enqueue_paths",
             nlohmann::json{{"paths",
                             {(watch / "m1" / "a.mp4").string(), (sibling / "c.mp4").string(),
                              (watch / "m1" / ".." / "b.mov").string(),
                              (watch / "m1" / "a.mp4").string(), watch.string()}}}
                 .dump());
    EXPECT_EQ(queued.text, "2");
    EXPECT_EQ(*ctx->manual_queue.lock(),
              (std::vector<fs::path>{watch / "m1" / "a.mp4", watch / "b.mov"}));
    EXPECT_EQ(load_state(data).manual, (std::vector<std::string>{(watch / "m1" / "a.mp4").string(),
                                                                 (watch / "b.mov").string()}));
}

TEST_F(CommandsTest, JsErrorLogsTheFirst400CharactersOnOneLine) {
    std::string message = "bad\nline ";
    while (message.size() < 1000) {  // 505 characters
        message += "\u00e9";         // two bytes, one character
    }
    EXPECT_EQ(call("js_error", nlohmann::json{{"msg", message}}.dump()).text, "null");
    const auto lines = log_texts(data);
    ASSERT_EQ(lines.size(), 1u);
    std::string first_400 = "bad\\nline ";
    for (int i = 0; i < 400 - 9; ++i) {
        first_400 += "\u00e9";
    }
    EXPECT_EQ(lines[0], "page error: " + first_400);

    EXPECT_EQ(call("js_error", R"({"msg":"short"})").text, "null");
    EXPECT_EQ(log_texts(data).back(), "page error: short");
}

TEST_F(CommandsTest, InterfaceFlags) {
    EXPECT_EQ(call("take_pending_select").text, "null");
    ctx->ui.lock()->pending_select = "L7";
    EXPECT_EQ(call("take_pending_select").text, "\"L7\"");
    EXPECT_EQ(call("take_pending_select").text, "null");

    ctx->ui.lock()->lesson_ready = true;
    EXPECT_EQ(call("popover_opened").text, "null");
    EXPECT_FALSE(ctx->ui.lock()->lesson_ready);
    EXPECT_TRUE(LESSONS_WAKE.take());

    EXPECT_EQ(call("set_pinned", R"({"on":true})").text, "null");
    EXPECT_TRUE(ctx->ui.lock()->pinned);
    EXPECT_EQ(call("retry", R"({"key":"/r/a"})").text, "null");
    EXPECT_EQ(*ctx->retry_now.lock(), std::set<std::string>{"/r/a"});
    EXPECT_TRUE(ctx->ui.lock()->uploads.empty()) << "retry changes no row";
}

TEST_F(CommandsTest, FolderStatusFacts) {
    fs::create_directories(watch / "m1");
    write_file(watch / "m1" / "video.mp4", "x");
    fs::create_directories(watch / "m2");
    write_file(watch / "m2" / "video.mp4", "x");
    fs::create_directories(watch / "m3");
    write_file(watch / "m3" / "double_click_to_convert_01", "");
    const std::string zoom = zoom_installed() ? "true" : "false";

    const auto listed = call("folder_status");
    EXPECT_EQ(listed.text, R"({"path":")" + watch.string() + R"(","display":")" + watch.string() +
                               R"(","exists":true,"readable":true,"recordings":3,)"
                               R"("is_default":false,"zoom_installed":)" +
                               zoom + R"(,"granted":true,"flavor":"direct"})");

    ctx->folder_granted = false;
    const auto denied = nlohmann::json::parse(call("folder_status").text);
    EXPECT_EQ(denied["readable"], false);
    EXPECT_EQ(denied["recordings"], 0);
    EXPECT_EQ(denied["exists"], true);
    EXPECT_EQ(denied["granted"], false);

    // The default folder, missing: the home folder is shown as "~".
    FakeShell app;
    const fs::path zoom_default = dir / "home" / "Documents" / "Zoom";
    auto context = qv::testing::make_wired_ctx(app, data, zoom_default.string(), "status", State{});
    app.manage(context);
    ASSERT_TRUE(app.create_window({.label = "main", .url = "main.html"}).ok());
    const auto missing =
        nlohmann::json::parse(page_call(app, "folder_status", "{}", "main").responder->wait().text);
    EXPECT_EQ(missing["display"], "~/Documents/Zoom");
    EXPECT_EQ(missing["exists"], false);
    EXPECT_EQ(missing["readable"], false);
    EXPECT_EQ(missing["recordings"], 0);
    EXPECT_EQ(missing["is_default"], true);
}

TEST_F(CommandsTest, AskFolderAgainListsTheFolder) {
    ASSERT_TRUE(shell.create_window({.label = "popover", .url = "index.html"}).ok());
    ASSERT_TRUE(shell.create_window({.label = "main", .url = "main.html"}).ok());
    ctx->ui.lock()->folder_error = "Can't read your Zoom folder";
    shell.take_calls();
    EXPECT_EQ(call("ask_folder_again").text, "true");
    EXPECT_FALSE(ctx->ui.lock()->folder_error.has_value());
    EXPECT_EQ(shell.take_calls(), std::vector<std::string>{"focus main"});
    EXPECT_EQ(shell.policy, shell::ActivationPolicy::Regular);  // main is open
    EXPECT_EQ(log_texts(data).back(), "asked macOS for folder access again: granted");

    FakeShell app;
    auto context =
        qv::testing::make_wired_ctx(app, data, (dir / "missing").string(), "status", State{});
    app.manage(context);
    ASSERT_TRUE(
        app.create_window({.label = "popover", .url = "index.html", .visible = false}).ok());
    context->ui.lock()->folder_error = "Can't read your Zoom folder";
    app.take_calls();
    EXPECT_EQ(page_call(app, "ask_folder_again").responder->wait().text, "false");
    EXPECT_EQ(context->ui.lock()->folder_error, "Can't read your Zoom folder");
    EXPECT_TRUE(app.take_calls().empty()) << "no window visible, none focused";
    EXPECT_EQ(app.policy, shell::ActivationPolicy::Accessory);
    EXPECT_EQ(log_texts(data).back(), "asked macOS for folder access again: still denied");
}

TEST_F(CommandsTest, FinishOnboardingWithTheWelcomeWindowAlreadyClosed) {
    EXPECT_EQ(call("finish_onboarding").text, "null");
    EXPECT_TRUE(ctx->state.lock()->onboarded);
    EXPECT_TRUE(load_state(data).onboarded);
    EXPECT_EQ(log_texts(data).back(), "welcome finished");
    EXPECT_EQ(shell.open_windows.at("main").spec.url, "main.html");
}

TEST_F(CommandsTest, OpenLessonInAppSelectsItInTheMainWindow) {
    EXPECT_EQ(call("open_lesson_in_app", R"({"id":"L5"})").text, "null");
    EXPECT_EQ(ctx->ui.lock()->pending_select, "L5");
    for (int i = 0; i < 60'000 && shell.emitted.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].label, "main");
    EXPECT_EQ(shell.emitted[0].event, "select");
    EXPECT_EQ(shell.emitted[0].payload, "L5");
    EXPECT_EQ(shell.open_windows.at("main").spec.url, "main.html#lessons");
    // The page loads and takes the selection once.
    EXPECT_EQ(call("take_pending_select", "{}").text, "\"L5\"");
}

TEST_F(CommandsTest, ServicePagesCarryTheLessonIdEncoded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"open_lesson", "/jobs/a%20b%2F1"},
        {"open_editor_in_browser", "/jobs/a%20b%2F1/edit"},
        {"publish", "/jobs/a%20b%2F1#publish"},
    };
    for (const auto& [command, path] : cases) {
        shell.opened_urls.clear();
        EXPECT_EQ(call(command, R"({"id":"a b/1"})").text, "null");
        EXPECT_EQ(shell.opened_urls, std::vector<std::string>{service.base() + path}) << command;
    }
    shell.opened_urls.clear();
    call("open_dashboard");
    call("delete_account");
    EXPECT_EQ(shell.opened_urls, (std::vector<std::string>{service.base() + "/dashboard",
                                                           service.base() + "/settings#delete"}));
    EXPECT_EQ(log_texts(data).back(), "opening account deletion on quorvella.app");
}

TEST_F(CommandsTest, RevealOnlyWhatHasAFolder) {
    write_file(watch / "a.mp4", "x");
    for (const auto& [path, shown] : std::vector<std::pair<std::string, bool>>{
             {(watch / "a.mp4").string(), true},
             {(watch / "gone.mp4").string(), true},  // the file manager shows the folder
             {(watch / "a.mp4" / "x").string(), false},
             {"a.mp4", false},
             {"", false}}) {
        shell.take_calls();
        EXPECT_EQ(call("reveal", nlohmann::json{{"path", path}}.dump()).text, "null");
        EXPECT_EQ(shell.take_calls().size(), shown ? 1u : 0u) << path;
    }
}

// There is no privacy pane here: the file manager shows the watch folder,
// or the nearest of its parents that still exists.
TEST_F(CommandsTest, OpenPrivacyShowsTheNearestExistingFolder) {
    fs::create_directories(watch / "inner");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {watch, watch},
        {watch / "inner", watch / "inner"},
        {watch / "gone" / "deeper", watch},
    };
    for (const auto& [watched, shown] : cases) {
        make(State{}, watched.string());
        shell.take_calls();
        EXPECT_EQ(call("open_privacy").text, "null");
        EXPECT_EQ(shell.take_calls(), std::vector<std::string>{"open_path " + shown.string()})
            << watched;
    }
}

}  // namespace
}  // namespace qv

#include <gtest/gtest.h>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "ui/dialogs.h"
#include "ui/windows.h"

namespace qv {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;

struct DialogFixture : testing::CtxTest {
    void make(std::optional<std::string> watch_override = std::nullopt) {
        testing::CtxTest::make(State{}, std::move(watch_override));
    }
    void SetUp() override { make(); }
};

TEST_F(DialogFixture, ConfirmationTable) {
    struct Case {
        UploadState state;
        std::uint8_t pct;
        bool busy;
        std::optional<std::string> tus_url;  // with a saved upload record
        bool saved_record;
        ExitVerb verb;
        std::optional<bool> answer;  // ok pressed; nothing when no dialog is expected
        std::string title;
        std::string message;
        bool exits;
    };
    const std::vector<Case> cases = {
        {UploadState::Making, 40, true, std::nullopt, false, ExitVerb::Quit, true,
         "Quorvella is making a lesson",
         "A lesson is being made on this Mac (40% done). Quit anyway? It starts again next time.",
         false},
        {UploadState::Making, 40, true, std::nullopt, false, ExitVerb::Quit, false,
         "Quorvella is making a lesson",
         "A lesson is being made on this Mac (40% done). Quit anyway? It starts again next time.",
         true},
        {UploadState::Uploading, 12, true, "https://s/u/1", true, ExitVerb::Restart, false,
         "Quorvella is uploading",
         "An upload is 12% done. Restart anyway? It will continue from here next time.", true},
        {UploadState::Uploading, 12, true, std::nullopt, true, ExitVerb::Restart, false,
         "Quorvella is uploading",
         "An upload is 12% done. Restart anyway? It will start again next time.", true},
        {UploadState::Uploading, 12, true, std::nullopt, false, ExitVerb::Quit, true,
         "Quorvella is uploading",
         "An upload is 12% done. Quit anyway? It will start again next time.", false},
        {UploadState::Uploading, 12, false, std::nullopt, false, ExitVerb::Quit, std::nullopt, "",
         "", true},
        {UploadState::Offline, 12, true, std::nullopt, false, ExitVerb::Quit, std::nullopt, "", "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(upload_state_word(c.state) + " " + std::to_string(c.pct));
        FakeShell app;
        auto context =
            qv::testing::make_wired_ctx(app, dir.path(), std::nullopt, "status", State{});
        app.manage(context);
        set_upload_row(*context, "/rec/a", "A", c.state, c.pct, "");
        context->recording_busy = c.busy;
        if (c.saved_record) {
            Inflight record;
            record.tus_url = c.tus_url;
            context->state.lock()->inflight["/rec/a"] = record;
        }
        if (c.answer)
            app.dialog_answers.push_back(*c.answer);
        confirm_exit(app, c.verb);
        if (c.answer) {
            ASSERT_EQ(app.dialogs.size(), 1u);
            EXPECT_EQ(app.dialogs[0].title, c.title);
            EXPECT_EQ(app.dialogs[0].message, c.message);
            EXPECT_EQ(app.dialogs[0].ok_label,
                      c.state == UploadState::Making ? "Keep Making" : "Keep Uploading");
            EXPECT_EQ(app.dialogs[0].cancel_label, c.verb == ExitVerb::Quit ? "Quit" : "Restart");
        } else {
            EXPECT_TRUE(app.dialogs.empty());
        }
        EXPECT_EQ(app.exits.size(), c.exits ? 1u : 0u);
        EXPECT_EQ(app.restarts, c.exits && c.verb == ExitVerb::Restart ? 1 : 0);
    }
}

TEST_F(DialogFixture, DropQueuesVideosAndAnswersThatWindowOnly) {
    testing::write_file(dir / "a.mp4", "x");
    testing::write_file(dir / "b.MP4", "x");
    testing::write_file(dir / "notes.txt", "x");
    for (const char* label : {"main", "popover"}) {
        shell::WindowSpec spec;
        spec.label = label;
        shell.create_window(spec);
    }
    shell::WindowEvent over;
    over.kind = shell::WindowEvent::Kind::DragOver;
    on_dropped_files(*ctx, "main", over);
    shell::WindowEvent drop;
    drop.kind = shell::WindowEvent::Kind::Drop;
    drop.paths = {dir / "a.mp4", dir / "b.MP4", dir / "notes.txt"};
    on_dropped_files(*ctx, "main", drop);
    ASSERT_EQ(shell.emitted.size(), 3u);
    for (const auto& e : shell.emitted)
        EXPECT_EQ(e.label, "main");
    EXPECT_EQ(shell.emitted[0].event + shell.emitted[0].payload.dump(), "drop-hovertrue");
    EXPECT_EQ(shell.emitted[1].event + shell.emitted[1].payload.dump(), "drop-hoverfalse");
    EXPECT_EQ(shell.emitted[2].event + shell.emitted[2].payload.dump(), "dropped2");
    EXPECT_EQ(ctx->manual_queue.lock()->size(), 2u);

    drop.paths = {dir / "notes.txt"};
    on_dropped_files(*ctx, "popover", drop);
    EXPECT_EQ(shell.emitted.back().event + shell.emitted.back().payload.dump(), "dropped0");
    EXPECT_EQ(shell.emitted.back().label, "popover");
}

TEST_F(DialogFixture, ChosenFolderIsStoredEvenUnderTheOverride) {
    make("/override/watch");
    shell.folder_answers.push_back(std::filesystem::path("/media/class"));
    choose_watch_folder(ctx);
    const auto calls = shell.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "pick_folder Choose your Zoom folder"),
              calls.end());
    EXPECT_EQ(ctx->state.lock()->watch_dir, "/media/class");
    EXPECT_EQ(load_state(dir.path()).watch_dir, "/media/class");
    EXPECT_EQ(effective_watch_dir(*ctx), "/override/watch");
    EXPECT_EQ(testing::log_texts(dir.path()).back(), "watch folder changed to /media/class");

    shell.folder_answers.push_back(std::nullopt);  // cancelled
    choose_watch_folder(ctx);
    EXPECT_EQ(ctx->state.lock()->watch_dir, "/media/class");
}

TEST_F(DialogFixture, PickedVideosAreQueued) {
    testing::write_file(dir / "a.mov", "x");
    shell.file_answers.push_back(std::vector<std::filesystem::path>{dir / "a.mov"});
    pick_video_files(ctx);
    EXPECT_EQ(ctx->manual_queue.lock()->size(), 1u);
    shell.file_answers.push_back(std::nullopt);
    pick_video_files(ctx);
    EXPECT_EQ(ctx->manual_queue.lock()->size(), 1u);
}

TEST_F(DialogFixture, OnlyWebAddressesAreOpened) {
    open_on_web(shell, "https://svc.example/dashboard");
    open_on_web(shell, "http://127.0.0.1:9/guide");
    open_on_web(shell, "file:///etc/passwd");
    open_on_web(shell, "javascript:alert(1)");
    EXPECT_EQ(shell.opened_urls, (std::vector<std::string>{"https://svc.example/dashboard",
                                                           "http://127.0.0.1:9/guide"}));
}

}  // namespace
}  // namespace qv

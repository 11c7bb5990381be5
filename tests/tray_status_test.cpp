/*
 * Checks how upload states and flags become the name of a tray picture, and how a tick hands
 * picture and tooltip to the shell. The table tests give TrayFacts straight to tray_icon_name; the
 * fixture tests change the context, call tick and look at what the fake shell holds. One
 * TrayStatus lives through all ticks of a test, since what it remembers decides whether the shell
 * is called again. The last test ties the names to the embedded pictures.
 */
#include <gtest/gtest.h>

#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/page_call.h"
#include "fakes/test_support.h"
#include "ui/status_line.h"
#include "ui/tray_icons.h"
#include "ui/tray_status.h"

namespace qv {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::page_call;
using testing::TempDir;

// Keys come from a running number, so equal states do not collide in the map: {Making, 50} and
// {Failed, 0} become "/r/0" and "/r/1".
std::map<std::string, UploadRow> rows(
    std::initializer_list<std::pair<UploadState, std::uint8_t>> states) {
    std::map<std::string, UploadRow> map;
    int i = 0;
    for (const auto& [state, pct] : states) {
        const std::string key = "/r/" + std::to_string(i++);
        map[key] = UploadRow{key, "T", state, pct, "", 1, {}, {}};
    }
    return map;
}

TEST(TrayIconName, ProgressInEightSteps) {
    // The pairs sit on the borders between steps. They fit pct × 8 / 100 rounded to the nearest
    // whole and held between 1 and 8: 18 gives 1.44 and up1, 19 gives 1.52 and up2, 6 gives 0.48
    // and is lifted to up1, 255 gives 20.4 and is cut to up8.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "up1"},  {6, "up1"},  {7, "up1"},  {18, "up1"},  {19, "up2"},
        {31, "up2"}, {32, "up3"}, {44, "up4"}, {57, "up5"},  {69, "up6"},
        {82, "up7"}, {93, "up7"}, {94, "up8"}, {100, "up8"}, {255, "up8"},
    };
    for (const auto& [pct, icon] : cases) {
        // TrayFacts holds a pointer to this map, so the map must outlive the facts.
        const auto uploads = rows({{UploadState::Uploading, static_cast<std::uint8_t>(pct)}});
        TrayFacts facts;
        facts.uploads = &uploads;
        // Progress wins over everything else.
        facts.converting = facts.folder_error = facts.lesson_ready = true;
        EXPECT_EQ(tray_icon_name(facts), icon) << pct;
    }
}

TEST(TrayIconName, AttentionReadyAndIdle) {
    struct Case {
        std::string name;
        std::map<std::string, UploadRow> uploads;
        bool signed_in = true;
        bool converting = false;
        bool folder_error = false;
        bool lesson_ready = false;
        std::string icon;
    };
    // The rows fix the ranking below progress: attention beats ready (the account row has a lesson
    // ready too), and ready beats idle. A Signin row counts while signed out and is ignored once
    // signed in; Making, Offline and Done ask for no attention.
    const std::vector<Case> cases = {
        {"making beside a failure", rows({{UploadState::Making, 50}, {UploadState::Failed, 0}}),
         true, false, false, false, "attention"},
        {"conflict", rows({{UploadState::Conflict, 0}}), true, false, false, false, "attention"},
        {"account", rows({{UploadState::Account, 0}}), true, false, false, true, "attention"},
        {"signin while signed out", rows({{UploadState::Signin, 0}}), false, false, false, false,
         "attention"},
        {"signin while signed in", rows({{UploadState::Signin, 0}}), true, false, false, false,
         "idle"},
        {"converting", {}, true, true, false, false, "attention"},
        {"folder problem", {}, true, false, true, false, "attention"},
        {"making alone",
         rows({{UploadState::Making, 70}, {UploadState::Offline, 0}, {UploadState::Done, 100}}),
         true, false, false, false, "idle"},
        {"a lesson ready", rows({{UploadState::Done, 100}}), true, false, false, true, "ready"},
        {"nothing", {}, false, false, false, false, "idle"},
    };
    for (const Case& c : cases) {
        // Filled by position: the values must stay in the order of TrayFacts' members, and four
        // neighbouring bools would swap without a compile error.
        TrayFacts facts{&c.uploads, c.signed_in, c.converting, c.folder_error, c.lesson_ready};
        EXPECT_EQ(tray_icon_name(facts), c.icon) << c.name;
    }
}

struct TrayStatusTest : testing::CtxTest {
    TrayStatus status;

    void SetUp() override {
        make(State{}, dir.path().string());
        ASSERT_TRUE(shell.create_window({.label = "popover", .url = "index.html"}).ok());
    }
    // LESSONS_WAKE is shared by the whole process. Taking a pending wake here keeps it from
    // leaking into the next test.
    void TearDown() override { (void)LESSONS_WAKE.take(); }
};

TEST_F(TrayStatusTest, ThePictureChangesWithItsNameAndTheTooltipWithTheStatusLine) {
    set_status_line(*ctx, "Uploading");
    // 20 percent is 1.6 eighths, hence up2.
    set_upload_row(*ctx, "/r/a", "A", UploadState::Uploading, 20, "");
    status.tick(*ctx);
    EXPECT_EQ(status.last_icon(), "up2");
    EXPECT_EQ(shell.tray_icon, *tray_icon_png("up2"));
    EXPECT_EQ(shell.tray_tooltip, "Quorvella \u2014 Uploading");

    // Same picture: not set again; the tooltip follows the status line.
    shell.tray_icon.clear();
    set_status_line(*ctx, "Still uploading");
    // 30 percent is 2.4 eighths and so still up2. The emptied tray_icon would be filled again if
    // tick set the picture a second time.
    set_upload_row(*ctx, "/r/a", "A", UploadState::Uploading, 30, "");
    status.tick(*ctx);
    EXPECT_TRUE(shell.tray_icon.empty());
    EXPECT_EQ(shell.tray_tooltip, "Quorvella \u2014 Still uploading");

    set_upload_row(*ctx, "/r/a", "A", UploadState::Done, 100, "");
    // The lock is a temporary that ends with this statement, so it is free again when tick runs.
    ctx->ui.lock()->lesson_ready = true;
    status.tick(*ctx);
    EXPECT_EQ(shell.tray_icon, *tray_icon_png("ready"));

    // Opening the popover clears the ready flag; the next tick shows idle.
    EXPECT_TRUE(page_call(shell, "popover_opened").responder->answer()->ok);
    // Opening the popover also wakes the lessons task; take() reports that wake and clears it.
    EXPECT_TRUE(LESSONS_WAKE.take());
    status.tick(*ctx);
    EXPECT_EQ(status.last_icon(), "idle");
    EXPECT_EQ(shell.tray_icon, *tray_icon_png("idle"));
}

TEST_F(TrayStatusTest, TheTooltipIsSetOnlyWhenItsTextChangesAndOnceSetIsRemembered) {
    set_status_line(*ctx, "Watching");
    for (int i = 0; i < 3; ++i) {
        status.tick(*ctx);
    }
    // Three ticks with one text make one call.
    EXPECT_EQ(shell.tray_tooltip_calls, 1);
    EXPECT_EQ(shell.tray_tooltip, "Quorvella \u2014 Watching");

    // A set that fails (no tray icon yet) is tried again at every tick until
    // one succeeds.
    shell.tray_tooltip_fails = true;
    set_status_line(*ctx, "Uploading");
    status.tick(*ctx);
    status.tick(*ctx);
    // Failed calls are counted too: one from before and two failures, one for each tick.
    EXPECT_EQ(shell.tray_tooltip_calls, 3);
    shell.tray_tooltip_fails = false;
    status.tick(*ctx);
    status.tick(*ctx);
    // The first tick after the recovery succeeds and makes the fourth call; the second finds the
    // text remembered and makes none.
    EXPECT_EQ(shell.tray_tooltip_calls, 4);
    EXPECT_EQ(shell.tray_tooltip, "Quorvella \u2014 Uploading");

    // Back to an earlier text: a change like any other.
    set_status_line(*ctx, "Watching");
    status.tick(*ctx);
    // What is remembered is the last text set, not each text ever shown, so returning to
    // "Watching" costs a fifth call.
    EXPECT_EQ(shell.tray_tooltip_calls, 5);
    EXPECT_EQ(shell.tray_tooltip, "Quorvella \u2014 Watching");
}

TEST(TrayIcons, EveryNameTheTaskChoosesIsEmbedded) {
    for (const std::string name : {"idle", "up0", "up1", "up2", "up3", "up4", "up5", "up6", "up7",
                                   "up8", "ready", "attention"}) {
        const auto png = tray_icon_png(name);
        // Fatal, because the next line dereferences the optional and reads the eight signature
        // bytes.
        ASSERT_TRUE(png.has_value()) << name;
        EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n") << name;
    }
    // An unknown name gives an empty result, not a substitute picture.
    EXPECT_FALSE(tray_icon_png("up9").has_value());
}

}  // namespace
}  // namespace qv

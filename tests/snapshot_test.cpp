/*
 * Checks the JSON text a page gets from the snapshot call, together with the functions that choose
 * and word its parts. SnapshotTest fills the shared context under its locks, releases them, sends
 * the call through the fake shell and compares the answer. The plain tests pass hand-made rows,
 * lessons and windows straight to the functions, so a mismatch in the large golden text can be
 * narrowed down to one rule. Expected values are written by hand: a change of wording, key order
 * or row limit must be made here too.
 */
#include <gtest/gtest.h>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/page_call.h"
#include "fakes/test_support.h"
#include "ui/lesson_line.h"
#include "ui/snapshot.h"
#include "ui/windows.h"

namespace qv {
namespace {

using shell::MenuEntry;
using testing::FakeShell;
using testing::page_call;
using testing::ScopedEnv;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// The title is derived from the key, so "/r/d1" gives "Title /r/d1". The last two fields stay
// empty and go out as null unless a test sets them on the stored row.
UploadRow row(std::string key, UploadState state, std::uint64_t at, std::uint8_t pct = 0) {
    return UploadRow{key, "Title " + key, state, pct, "note", at, {}, {}};
}

// HOME is the parent of the watch folder, which is why the golden text shows the folder as
// "~/Zoom". Paths of conversions and downloads still go out in full. The state starts as a default
// State, so nobody is signed in until a test stores a session.
struct SnapshotTest : testing::CtxTest {
    ScopedEnv home{"HOME", "/home/teacher"};

    void SetUp() override {
        make(State{}, "/home/teacher/Zoom");
        ASSERT_TRUE(shell.create_window({.label = "popover", .url = "index.html"}).ok());
    }

    // The snapshot as the page receives it: the JSON text of the answer.
    std::string snapshot_text() {
        auto call = page_call(shell, "snapshot");
        const auto answer = call.responder->answer();
        // A fatal ASSERT can't be used in a function that returns a value. A missing answer is
        // recorded as a failure here and then turned into an empty string, so it is never
        // dereferenced.
        EXPECT_TRUE(answer && answer->ok);
        return answer ? answer->text : "";
    }
};

TEST_F(SnapshotTest, NineRowsGoldenSnapshot) {
    {
        // The guard lives only to the end of this block, so the state is not held locked while the
        // page call runs. The block for the interface data below works the same way.
        auto state = ctx->state.lock();
        state->session = Session{"a", "r", 1, "https://auth", "k", "t@x.org"};
        state->paused = true;
        state->onboarded = true;
    }
    shell.autostart = true;
    {
        auto ui = ctx->ui.lock();
        ui->status_line = "Uploading Algebra";
        // The oldest finished row stands between unfinished ones and is the
        // one left out; the map keeps it.
        for (UploadRow r :
             {row("/r/d1", UploadState::Done, 900), row("/r/d2", UploadState::Skipped, 800),
              row("/r/d3", UploadState::Done, 700), row("/r/d4", UploadState::Done, 600),
              row("/r/up", UploadState::Uploading, 500, 42),
              row("/r/d5", UploadState::Skipped, 400), row("/r/d6", UploadState::Done, 300),
              row("/r/fail", UploadState::Failed, 100), row("/r/que", UploadState::Queued, 50)}) {
            // Six of the nine rows are finished, counting skipped ones as well as done ones, and
            // five finished rows are shown. That drops "/r/d6" at 300, although the older failed
            // row at 100 and the queued one at 50 stay.
            ui->uploads[r.key] = r;
        }
        ui->uploads["/r/up"].eta_s = 30;
        ui->uploads["/r/fail"].next_try = 1'700'000'900;
        ui->converting = {{"Staff meeting", "/home/teacher/Zoom/m/double_click_to_convert_01"}};
        Lesson done;
        done.id = "L1";
        done.title = "Fractions";
        done.status = "done";
        done.pct = 100;
        done.created_at = "2024-05-01T10:00:00Z";
        // The half second tests rounding: the number goes out unchanged as 3599.5, while the line
        // rounds it to 3600 seconds and reads 1:00:00.
        done.duration_s = 3599.5;
        done.poster = "https://cdn.example/p.jpg";
        done.poster_id = "p1";
        done.shared = true;
        done.share_url = "https://s.example/1";
        done.recording_id = "R1";
        // The fields are format, part, parts, trim_of and edit_of. The lesson is both vertical and
        // part 1 of 3, and the badge takes the format, "9:16".
        done.version = Version{"vertical", 1, 3, std::nullopt, std::nullopt};
        Lesson making;
        making.id = "L2";
        making.title = "Decimals";
        making.status = "rendering";
        // The exact 47.5 stays in pct, but the line steps down to a whole ten and says 40%.
        making.pct = 47.5;
        ui->lessons = {done, making};
        // Downloads are keyed by lesson id. The third field, the partial file, is not passed on to
        // the page.
        ui->downloads["L1"] = DownloadState{"/home/teacher/Videos/Fractions.mp4", std::nullopt,
                                            "/home/teacher/Videos/Fractions.mp4.part", 100};
        // No lesson has this id, so the entry must not turn up anywhere in the answer.
        ui->downloads["other"] = DownloadState{std::nullopt, "Download failed", std::nullopt, 3};
        ui->lessons_loaded = true;
        ui->update_ready = "0.13.0";
        ui->account = Account{"t@x.org", "Teacher", std::nullopt, "free"};
    }
    // The escapes in this raw string are left alone by C++ and decoded by the JSON parser, so they
    // match the real characters in the answer.
    const std::string golden = R"({
      "version": "0.12.2", "signed_in": true, "email": "t@x.org", "confirm_code": null,
      "folder": "~/Zoom", "paused": true, "autostart": true, "status": "Uploading Algebra",
      "uploads": [
        {"key": "/r/d1", "title": "Title /r/d1", "state": "done", "pct": 0, "note": "note",
         "at": 900, "eta_s": null, "next_try": null},
        {"key": "/r/d2", "title": "Title /r/d2", "state": "skipped", "pct": 0, "note": "note",
         "at": 800, "eta_s": null, "next_try": null},
        {"key": "/r/d3", "title": "Title /r/d3", "state": "done", "pct": 0, "note": "note",
         "at": 700, "eta_s": null, "next_try": null},
        {"key": "/r/d4", "title": "Title /r/d4", "state": "done", "pct": 0, "note": "note",
         "at": 600, "eta_s": null, "next_try": null},
        {"key": "/r/up", "title": "Title /r/up", "state": "uploading", "pct": 42, "note": "note",
         "at": 500, "eta_s": 30, "next_try": null},
        {"key": "/r/d5", "title": "Title /r/d5", "state": "skipped", "pct": 0, "note": "note",
         "at": 400, "eta_s": null, "next_try": null},
        {"key": "/r/fail", "title": "Title /r/fail", "state": "failed", "pct": 0, "note": "note",
         "at": 100, "eta_s": null, "next_try": 1700000900},
        {"key": "/r/que", "title": "Title /r/que", "state": "queued", "pct": 0, "note": "note",
         "at": 50, "eta_s": null, "next_try": null}
      ],
      "converting": [
        {"title": "Staff meeting", "path": "/home/teacher/Zoom/m/double_click_to_convert_01"}
      ],
      "lessons": [
        {"id": "L1", "title": "Fractions", "status": "done", "pct": 100.0, "note": null,
         "created_at": "2024-05-01T10:00:00Z", "duration_s": 3599.5,
         "poster": "https://cdn.example/p.jpg", "poster_id": "p1", "shared": true,
         "share_url": "https://s.example/1", "recording_id": "R1",
         "version": {"format": "vertical", "part": 1, "parts": 3, "trim_of": null, "edit_of": null},
         "line": "Ready \u00b7 1:00:00", "working": false, "badge": "9:16",
         "download": {"pct": 100, "path": "/home/teacher/Videos/Fractions.mp4", "error": null}},
        {"id": "L2", "title": "Decimals", "status": "rendering", "pct": 47.5, "note": null,
         "created_at": null, "duration_s": null, "poster": null, "poster_id": null,
         "shared": false, "share_url": null, "recording_id": null, "version": null,
         "line": "Making 40%", "working": true, "badge": null, "download": null}
      ],
      "lessons_loaded": true, "lessons_error": null, "update_ready": "0.13.0", "update_note": null,
      "account": {"email": "t@x.org", "name": "Teacher", "avatar_url": null, "plan": "free"},
      "pinned": false, "onboarded": true, "folder_error": null, "flavor": "direct",
      "shortcut": "\u2325\u2318L", "menu_bar": false
    })";
    // Parsing and dumping removes the layout of the golden text but keeps its key order, because
    // Json is the ordered type. The comparison is therefore strict on order and on number form: a
    // lesson's pct is 100.0, an upload's is a plain integer.
    EXPECT_EQ(snapshot_text(), Json::parse(golden).dump());
    EXPECT_EQ(ctx->ui.lock()->uploads.size(), 9u) << "the snapshot changes nothing";
}

// With no session, signed_in and email must say so even though an account is still stored: those
// two follow the session, not the account.
TEST_F(SnapshotTest, EmptyListsAndSignedOut) {
    ctx->ui.lock()->account = Account{"old@x.org", std::nullopt, std::nullopt, std::nullopt};
    const auto snap = nlohmann::json::parse(snapshot_text());
    // The same 22 keys as in the golden text. Values without content go out as null or as an empty
    // list, and no key is left out.
    EXPECT_EQ(snap.size(), 22u);
    EXPECT_EQ(snap["uploads"], nlohmann::json::array());
    EXPECT_EQ(snap["converting"], nlohmann::json::array());
    EXPECT_EQ(snap["lessons"], nlohmann::json::array());
    EXPECT_FALSE(snap["signed_in"]);
    EXPECT_TRUE(snap["email"].is_null());
    EXPECT_EQ(snap["account"]["email"], "old@x.org");  // whatever the interface still holds
}

// Failed, queued and waiting rows count as unfinished and are exempt from the limit of five. The
// result is ordered by time, newest first, whatever the order of the input.
TEST(ShownUploads, KeepsEveryUnfinishedRowAndTheFiveNewestFinished) {
    struct Case {
        std::string name;
        std::vector<UploadRow> rows;
        std::vector<std::string> shown;
    };
    // In the second case the finished rows have times 1 to 7, so d1 and d2 fall out and d3 to d7
    // stay. Row w has the same time as the dropped d2, and q has time 0, yet both remain because
    // they are unfinished.
    const std::vector<Case> cases = {
        {"an old finished row stays while few are newer",
         {row("old", UploadState::Done, 1), row("up", UploadState::Uploading, 5),
          row("f", UploadState::Failed, 3)},
         {"up", "f", "old"}},
        {"seven finished rows keep five; unfinished ones anywhere",
         {row("d1", UploadState::Done, 1), row("d2", UploadState::Done, 2),
          row("d3", UploadState::Skipped, 3), row("d4", UploadState::Done, 4),
          row("q", UploadState::Queued, 0), row("d5", UploadState::Done, 5),
          row("d6", UploadState::Skipped, 6), row("d7", UploadState::Done, 7),
          row("w", UploadState::Waiting, 2)},
         {"d7", "d6", "d5", "d4", "d3", "w", "q"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> shown;
        for (const auto& r : shown_uploads(c.rows)) {
            shown.push_back(r.key);
        }
        EXPECT_EQ(shown, c.shown);
    }
}

// The pages tell rows apart by these words alone.
TEST(SerializeUploads, EveryStateGoesOutAsItsWord) {
    // The list is kept by hand, and the loop checks only what is in it. A new state needs its pair
    // added here to be covered.
    const std::vector<std::pair<UploadState, std::string>> words = {
        {UploadState::Waiting, "waiting"},     {UploadState::Queued, "queued"},
        {UploadState::Uploading, "uploading"}, {UploadState::Making, "making"},
        {UploadState::Paused, "paused"},       {UploadState::Signin, "signin"},
        {UploadState::Skipped, "skipped"},     {UploadState::Done, "done"},
        {UploadState::Limit, "limit"},         {UploadState::Offline, "offline"},
        {UploadState::Trouble, "trouble"},     {UploadState::Failed, "failed"},
        {UploadState::Checking, "checking"},   {UploadState::Account, "account"},
        {UploadState::Blocked, "blocked"},     {UploadState::Conflict, "conflict"},
    };
    std::vector<UploadRow> rows;
    for (const auto& [state, word] : words) {
        // The time is the same for each row, and results are matched by position, so the
        // serializer has to keep the input order and drop nothing.
        rows.push_back(row(word, state, 1));
    }
    const Json json = serialize_uploads(rows);
    // Must be fatal: indexing a const JSON array past its end is undefined behaviour.
    ASSERT_EQ(json.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(json[i]["state"], words[i].second);
    }
}

TEST(LessonLine, StatusLinesAndBadges) {
    struct Case {
        std::string status;
        double pct;
        std::optional<double> duration;
        std::string line;
        bool working;
    };
    // Durations round to the nearest second: 59.5 becomes 1:00 and 0.4 becomes 0:00, while zero,
    // negative or absent ones show no time. The huge value is capped at the largest unsigned
    // 64-bit number, 18446744073709551615 seconds, which is 5124095576030431 hours and 15 seconds.
    // Percentages are clamped to 0 to 100 and cut down to tens, so 99.9 reads 90%. Status words
    // are case-sensitive: "Done" counts as still being made.
    const std::vector<Case> cases = {
        {"failed", 50, 10, "Failed", false},
        {"queued", 50, 10, "Waiting to start", true},
        {"done", 0, 59.5, "Ready \u00b7 1:00", false},
        {"done", 0, 0.4, "Ready \u00b7 0:00", false},
        {"done", 0, 3599.4, "Ready \u00b7 59:59", false},
        {"done", 0, 3599.5, "Ready \u00b7 1:00:00", false},
        {"done", 0, 7322, "Ready \u00b7 2:02:02", false},
        {"done", 0, 1e30, "Ready \u00b7 5124095576030431:00:15", false},
        {"done", 0, 0, "Ready", false},
        {"done", 0, -3, "Ready", false},
        {"done", 0, std::nullopt, "Ready", false},
        {"rendering", 99.9, std::nullopt, "Making 90%", true},
        {"rendering", 100, std::nullopt, "Making 100%", true},
        {"rendering", -5, std::nullopt, "Making 0%", true},
        {"rendering", 250, std::nullopt, "Making 100%", true},
        {"Done", 35, 60, "Making 30%", true},
        {"FAILED", 0, std::nullopt, "Making 0%", true},
        {"", 9.99, std::nullopt, "Making 0%", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + " " + std::to_string(c.pct));
        Lesson lesson;
        lesson.status = c.status;
        lesson.pct = c.pct;
        lesson.duration_s = c.duration;
        EXPECT_EQ(lesson_line(lesson), c.line);
        // The working flag is set by lesson_row, not by the line, so both are checked from one
        // lesson to keep them in agreement.
        EXPECT_EQ(lesson_row(lesson, {}).working, c.working);
    }

    struct Badge {
        std::optional<Version> version;
        std::optional<std::string> badge;
    };
    const std::string cut = "cut-1";
    // The first rule that fits wins: vertical format, then part, then trimmed, then edited. A part
    // badge needs both numbers, so part 2 without a total falls through to "Edited", and a total
    // of 3 without a part to "Trimmed". "Vertical" with a capital matches nothing.
    const std::vector<Badge> badges = {
        {std::nullopt, std::nullopt},
        {Version{}, std::nullopt},
        {Version{"vertical", 1, 3, cut, cut}, "9:16"},
        {Version{"landscape", 2, 3, cut, std::nullopt}, "Part 2 of 3"},
        {Version{std::nullopt, 2, std::nullopt, std::nullopt, cut}, "Edited"},
        {Version{std::nullopt, std::nullopt, 3, cut, std::nullopt}, "Trimmed"},
        {Version{std::nullopt, std::nullopt, std::nullopt, cut, cut}, "Trimmed"},
        {Version{"Vertical", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (std::size_t i = 0; i < badges.size(); ++i) {
        SCOPED_TRACE(i);
        Lesson lesson;
        lesson.version = badges[i].version;
        EXPECT_EQ(lesson_badge(lesson), badges[i].badge);
    }
}

TEST(LessonRowDownload, TheLessonsOwnEntryWithoutItsTarget) {
    Lesson lesson;
    lesson.id = "L1";
    // "L10" begins with "L1", and both begin with "L", so a lookup by prefix would pick a wrong
    // entry.
    const std::map<std::string, DownloadState> downloads = {
        {"L1", {std::nullopt, "Download failed \u2014 try again", "/v/x.part", 37}},
        {"L10", {"/v/other.mp4", std::nullopt, std::nullopt, 100}},
    };
    // The value has to be copied, as auto does here: the array it is taken from is a temporary
    // that ends with this statement.
    const auto json = serialize_lessons({lesson_row(lesson, downloads)})[0]["download"];
    EXPECT_EQ(json.dump(), R"({"pct":37,"path":null,"error":"Download failed — try again"})");
    // An id with no exact entry gives null for the whole download, not an object with empty
    // fields.
    lesson.id = "L";
    EXPECT_TRUE(serialize_lessons({lesson_row(lesson, downloads)})[0]["download"].is_null());
}

TEST(MenuBar, MainOrAnEditorWindowOpen) {
    struct Case {
        std::vector<std::string> windows;
        bool shown;
    };
    // "main" must match in full, while an editor is recognised by the prefix "edit-", even with
    // nothing after it. "mainly", "edit" and "editL1" each miss by a little.
    const std::vector<Case> cases = {
        {{"popover"}, false},
        {{"popover", "main"}, true},
        {{"edit-L1abc"}, true},
        {{"edit-"}, true},
        {{"mainly", "editL1", "edit", "about", "welcome"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // A new shell for each case, so windows opened by an earlier row can't affect the next.
        FakeShell app;
        for (const auto& label : c.windows) {
            ASSERT_TRUE(app.create_window({.label = label, .url = "index.html"}).ok());
        }
        EXPECT_EQ(main_or_editor_open(app), c.shown) << ::testing::PrintToString(c.windows);
    }
}

}  // namespace
}  // namespace qv

/*
 * Drives Scanner::scan() step by step against real temporary folders, with a clock the test moves
 * by hand and a pipeline that only notes what it was given. The fixture's task starter stores work
 * in a list instead of running it, so the upload slot stays taken from the scan that filled it
 * until run_tasks() is called. make() builds the context and the scanner and has to come before
 * anything that uses either; recordings can be put in the watch folder before or after it. Results
 * are read back from the upload rows, the saved state, the retry table and the log. The last test
 * needs no scanner and asks a fake HTTP service instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/tasks.h"
#include "base/text.h"
#include "context/ctx.h"
#include "fakes/change_queue_overflow.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "watcher/connectivity.h"
#include "watcher/scanner.h"
#include "zoom/upload_key.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::log_texts;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The same instant in milliseconds and in seconds. File times and the clock use the first, the
// watched-since marks the second, so the two have to be changed together.
constexpr std::int64_t kStartWallMs = 1'700'000'000'000;
constexpr std::uint64_t kStartSecs = 1'700'000'000;

// Sets access and modification time of a file or a folder. The rest of the division becomes
// nanoseconds: 1'700'000'000'599 gives 1'700'000'000 s and 599'000'000 ns, so ms must not be
// negative. A link is stamped itself, not its target. ASSERT_EQ leaves only this helper when it
// fails; the calling test goes on.
void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000},
                               {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Handed to the scanner as its folder time granularity and used below to work out how long to
// sleep, so both follow one value.
constexpr std::chrono::milliseconds kFolderTimes{50};

// Real time, not the test clock: until the folders' times are old enough
// for their listings to be reused.
void let_folder_times_settle() {
    // 2 * 50 + 10 = 110 ms. Folder times are stamped by the kernel from real time when entries are
    // added or removed, so moving the test clock cannot make them older.
    const auto until =
        std::chrono::system_clock::now() + 2 * kFolderTimes + std::chrono::milliseconds(10);
    while (std::chrono::system_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What one call of the fake pipeline received. The key is upload_key() of the candidate's folder,
// which for a file picked by hand is the path of the file itself.
struct Picked {
    std::string key;
    std::string name;
    bool dry_run;
};

// Fixture that owns the watch folder, the scanner and everything the hooks write to. The hooks
// hold a pointer to the fixture, so work taken from the task list must not outlive it.
struct ScannerTest : testing::CtxTest {
    ScannerTest()
        : testing::CtxTest({.manual_clock = true, .auto_advance = false, .wall_ms = kStartWallMs}) {
    }

    TempDir watch;
    // Three seconds is the stable time behind the 3000 ms sums in the tests. A test that wants
    // recordings ready at once sets 0 in a ScopedEnv of its own.
    ScopedEnv stable{"QUORVELLA_STABLE_SECS", "3"};
    ScopedEnv dry{"QUORVELLA_DRY_RUN", std::nullopt};
    std::unique_ptr<Scanner> scanner;
    // Work the scanner asked to start, by name, in order. It is not run until run_tasks(), so a
    // non-empty list means an upload or a connectivity wait is pending.
    std::vector<std::pair<std::string, std::function<void()>>> tasks;
    std::vector<Picked> picked;
    bool pipeline_finishes = true;  // the fake pipeline records a Done
    bool online = false;
    bool fail_start = false;  // no thread can be started

    // Builds a fresh context from the given state, then a scanner on it. The context comes first
    // because the scanner is constructed from it. A second call acts like a restart: both are
    // replaced, while the folders on disk, the task list and the picked list stay as they are.
    void make(State state = {}) {
        testing::CtxTest::make(std::move(state), path_text(watch.path()));
        ScannerHooks hooks;
        hooks.pipeline = [this](const std::shared_ptr<Ctx>& c, const Candidate& candidate,
                                const std::string& name, bool dry_run, const RetryTablePtr&,
                                const RefusalsPtr&) {
            const std::string key = upload_key(candidate.folder);
            picked.push_back({key, name, dry_run});
            // The Done entry under the same key keeps later scans from picking the recording
            // again, and lets a finished hand file leave the queue.
            if (pipeline_finishes) {
                c->state.lock()->done[key] =
                    Done{name, std::nullopt, unix_now_secs(), "lesson queued"};
            }
        };
        hooks.start_task = [this](std::string name, std::function<void()> work) {
            // Throws before anything is stored, so a failed start leaves the task list unchanged
            // and a later scan can be checked for exactly one task.
            if (fail_start) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            tasks.emplace_back(std::move(name), std::move(work));
        };
        hooks.online_check = [this](Ctx&) { return online; };
        // Folder listings are reused from a few ticks after a change on, so
        // every test here also runs with the reuse.
        hooks.folder_time_granularity = kFolderTimes;
        scanner = std::make_unique<Scanner>(ctx, std::move(hooks));
    }

    // A state that has watched the folder since long before the recordings.
    State watched_since(std::uint64_t since) {
        State state;
        state.since[path_text(watch.path())] = since;
        return state;
    }

    // Returns the path of the file, but the upload row and key belong to its folder, so callers
    // look up the parent path. The bytes matter only by their number.
    fs::path add_recording(const std::string& folder, std::size_t bytes, std::int64_t mtime_ms) {
        const fs::path file = watch / folder / "recording.mp4";
        fs::create_directories(file.parent_path());
        write_file(file, std::string(bytes, 'v'));
        // Has to follow the write, which would stamp the file with real time again.
        set_mtime_ms(file, mtime_ms);
        return file;
    }

    // Needs make() first, since the file is queued on ctx. It lies outside the watch folder, so
    // the queue is the only way the scanner can come to it, and its row is keyed by the file's own
    // path.
    fs::path add_hand_file(const std::string& name) {
        const fs::path file = data / "picked" / name;
        fs::create_directories(file.parent_path());
        write_file(file, "video");
        EXPECT_EQ(queue_paths(*ctx, {file}), 1u);
        return file;
    }

    std::vector<std::string> run_tasks() {
        // The list is emptied before any work runs, so work that starts another task would add to
        // a fresh list and not to the one being walked. clear() is there because a moved-from
        // vector has no promised content.
        auto taken = std::move(tasks);
        tasks.clear();
        std::vector<std::string> names;
        for (auto& [name, work] : taken) {
            names.push_back(name);
            work();
        }
        return names;
    }

    // Returns a copy made under the lock, or nothing when the path has no row. The lock is let go
    // on return, so callers can scan between two lookups.
    std::optional<UploadRow> row(const fs::path& path) {
        auto ui = ctx->ui.lock();
        const auto found = ui->uploads.find(path_text(path));
        return found == ui->uploads.end() ? std::nullopt : std::optional(found->second);
    }

    // Holds for folder names that are valid UTF-8, where this text equals the upload key. Names
    // with other bytes have to go through upload_key(), as the test with the two "dup" folders
    // does.
    std::string key(const std::string& folder) { return path_text(watch / folder); }
};

// The bound is inclusive by the second: "Before" was changed in second 1'699'999'999 and is left
// out, "Same second" in 1'700'000'000, equal to the mark, and is kept. The second scan shows that
// the mark is set and logged once.
TEST_F(ScannerTest, FirstWatchCountsOnlyWhatComesAfterIt) {
    add_recording("Before", 10, kStartWallMs - 1000);
    add_recording("Same second", 10, kStartWallMs);
    make();
    scanner->scan();
    scanner->scan();

    EXPECT_EQ(ctx->state.lock()->since.at(path_text(watch.path())), kStartSecs);
    EXPECT_NE(testing::read_file(data / "state.json").find(path_text(watch.path())),
              std::string::npos);
    const auto lines = log_texts(data);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "watching " + path_text(watch.path()) + " for recordings finished after now"),
        1);
    EXPECT_FALSE(row(watch / "Before"));
    ASSERT_TRUE(row(watch / "Same second"));
    EXPECT_EQ(row(watch / "Same second")->state, UploadState::Waiting);
}

TEST_F(ScannerTest, GrowingRecordingWaitsForTheStableTimeAfterItsLastChange) {
    make();
    const fs::path file = add_recording("2024-03-05 09.30.00 Algebra 987654321", 10, kStartWallMs);
    std::optional<std::uint64_t> started_at_ms;
    for (std::uint64_t t = 0; t <= 8000 && !started_at_ms; t += 500) {
        // Each growth starts the three seconds again. The last one is at 3000 ms, so the start is
        // due at 3000 + 3000 = 6000 ms; counted from the first growth it would be 4500. The time
        // stamp comes from the test clock, so size and age change at the same moment.
        if (t == 1500 || t == 3000) {
            std::ofstream(file, std::ios::app) << "more bytes";
            set_mtime_ms(file, clock.wall_ms());
        }
        scanner->scan();
        if (!tasks.empty()) {
            started_at_ms = t;
        } else {
            const auto waiting = row(file.parent_path());
            ASSERT_TRUE(waiting) << t;
            EXPECT_EQ(waiting->state, UploadState::Waiting);
            // The title is what remains of the folder name without its leading date and time and
            // its trailing number.
            EXPECT_EQ(waiting->title, "Algebra");
            EXPECT_EQ(waiting->note, "Waiting for Zoom to finish the file");
        }
        clock.advance(500);
    }
    EXPECT_EQ(started_at_ms, 6000u);
    run_tasks();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].name, "Algebra");
}

TEST_F(ScannerTest, AFileChangedInPlaceInAnOldFolderIsSeen) {
    make(watched_since(kStartSecs - 1000));
    const fs::path file = add_recording("Old", 10, kStartWallMs - 100'000);
    scanner->scan();
    let_folder_times_settle();
    scanner->scan();  // listed afresh once more, now long after the change
    scanner->scan();  // the folder's listing is reused from here on
    clock.advance(2000);
    // The folder's own times stay as they were; only the file changes.
    std::ofstream(file, std::ios::app) << "more bytes";
    // Puts the old modification time back, so that of size and modification time only the size, 10
    // bytes grown to 20, tells of the change.
    set_mtime_ms(file, kStartWallMs - 100'000);
    scanner->scan();
    EXPECT_EQ(row(watch / "Old")->state, UploadState::Waiting);
    clock.advance(1500);  // 3.5 s since first seen, 1.5 s since the change
    scanner->scan();
    EXPECT_TRUE(tasks.empty()) << "the growth was missed";
    // Now 5 s after the first sight and exactly 3 s after the growth, which is when the start is
    // due.
    clock.advance(1500);
    scanner->scan();
    ASSERT_EQ(tasks.size(), 1u);
}

TEST_F(ScannerTest, ARecordingSavedInAFolderReplacedWhileEventsWereLostIsStarted) {
    make(watched_since(kStartSecs - 1000));
    // Changed 2000 s before the start while the mark is 1000 s before it, so this recording is
    // never a candidate and only gives the queue something to overflow with.
    const fs::path busy = add_recording("Busy", 1, kStartWallMs - 2'000'000);
    write_file(watch / "Busy" / "second.mp4", "v");
    fs::create_directories(watch / "Algebra");
    scanner->scan();
    scanner->scan();
    // The watcher reads nothing while the kernel's queue overflows, and the
    // folder is replaced meanwhile (as a file manager's "Replace" does).
    ASSERT_TRUE(testing::overflow_change_queue(busy, watch / "Busy" / "second.mp4"));
    fs::remove_all(watch / "Algebra");
    fs::create_directory(watch / "Algebra");
    scanner->scan();
    clock.advance(500);
    scanner->scan();

    // The file arrives after the new folder was already scanned empty twice. It can be found in
    // time only if the scanner has stopped relying on what it knew of the folder that was removed.
    add_recording("Algebra", 10, kStartWallMs - 100'000);
    std::optional<std::uint64_t> started_after_ms;
    for (std::uint64_t ms = 0; ms <= 5000 && !started_after_ms; ms += 500) {
        scanner->scan();
        if (!tasks.empty()) {
            started_after_ms = ms;
        }
        clock.advance(500);
    }
    // The stable time, not the minute of the regular full look.
    EXPECT_EQ(started_after_ms, 3000u);
    run_tasks();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].key, key("Algebra"));
}

TEST_F(ScannerTest, AFolderWhoseTimeChangesButNotItsFilesKeepsItsStableTime) {
    make(watched_since(kStartSecs - 1000));
    add_recording("Touched", 10, kStartWallMs - 100'000);
    scanner->scan();
    let_folder_times_settle();
    scanner->scan();
    scanner->scan();
    clock.advance(2000);
    // Zoom writes its side files beside the recording: the folder changes.
    write_file(watch / "Touched" / "chat.txt", "hello");
    fs::remove(watch / "Touched" / "chat.txt");
    // Stamps the folder explicitly, so its time differs from the remembered one however coarse the
    // file system's own times are.
    set_mtime_ms(watch / "Touched", kStartWallMs);
    scanner->scan();
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(row(watch / "Touched")->state, UploadState::Waiting);
    // If the folder's change had restarted the wait at 2000 ms, the start would be due at 5000 and
    // not here at 3000.
    clock.advance(1000);  // 3 s since first seen at this size
    scanner->scan();
    ASSERT_EQ(tasks.size(), 1u);
    run_tasks();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].key, key("Touched"));
}

TEST_F(ScannerTest, ModificationTimeMustBeStableByTheWallClockToo) {
    make(watched_since(kStartSecs - 100));
    // Stamped 2 s in the future: counts as age 0 until the wall clock passes it.
    add_recording("Future", 10, kStartWallMs + 2000);
    scanner->scan();
    clock.advance(4999);  // held long enough, but only 2.999 s old
    scanner->scan();
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(row(watch / "Future")->state, UploadState::Waiting);
    // Makes the file exactly 3000 ms old, which is enough: the bound is inclusive. Both conditions
    // have to hold, the time held unchanged and the age by the wall clock.
    clock.advance(1);
    scanner->scan();
    EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(ScannerTest, HandFileGoesFirstAndOthersWaitTheirTurn) {
    ScopedEnv zero("QUORVELLA_STABLE_SECS", "0");
    make(watched_since(kStartSecs - 1000));
    // The order of recordings goes by age, not by name or creation: Algebra is 500 s old and
    // Biology 200 s, so Algebra is next although it was added later.
    add_recording("Biology", 10, kStartWallMs - 200'000);
    add_recording("Algebra", 10, kStartWallMs - 500'000);
    const fs::path hand = add_hand_file("Lecture.mov");

    scanner->scan();
    ASSERT_EQ(tasks.size(), 1u);
    // The slot is filled during the scan, before the task has run, and that is what holds back the
    // second scan below.
    EXPECT_EQ(scanner->current_upload()->lock()->value().name, "Lecture");
    for (const char* other : {"Algebra", "Biology"}) {
        const auto queued = row(watch / other);
        ASSERT_TRUE(queued) << other;
        EXPECT_EQ(queued->state, UploadState::Queued);
        EXPECT_EQ(queued->title, other);
        EXPECT_EQ(queued->note, "Waits for \u201cLecture\u201d to finish");
    }
    // While it runs, a second scan starts nothing.
    scanner->scan();
    EXPECT_EQ(tasks.size(), 1u);

    run_tasks();
    EXPECT_FALSE(ctx->recording_busy.load());
    EXPECT_FALSE(scanner->current_upload()->lock()->has_value());
    scanner->scan();
    // The finished hand file leaves the queue; the older recording starts.
    EXPECT_TRUE(ctx->manual_queue.lock()->empty());
    EXPECT_TRUE(ctx->state.lock()->manual.empty());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(row(watch / "Biology")->note, "Waits for \u201cAlgebra\u201d to finish");
    run_tasks();
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].key, path_text(hand));
    EXPECT_EQ(picked[1].key, key("Algebra"));
}

TEST_F(ScannerTest, FoldersThatDifferOnlyInBytesThatAreNotUtf8AreEachUploaded) {
    ScopedEnv zero("QUORVELLA_STABLE_SECS", "0");
    make(watched_since(kStartSecs - 1000));
    add_recording("dup\xff", 10, kStartWallMs - 200'000);
    add_recording("dup\xfe", 10, kStartWallMs - 100'000);
    // Two rounds upload the two folders, the older first; the third shows that neither is taken
    // again. Two Done entries mean the keys differ although the names differ only in a byte that
    // is no valid text.
    for (int i = 0; i < 3; ++i) {
        scanner->scan();
        run_tasks();
    }
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].key, upload_key(watch / "dup\xff"));
    EXPECT_EQ(picked[1].key, upload_key(watch / "dup\xfe"));
    EXPECT_EQ(ctx->state.lock()->done.size(), 2u);
}

TEST_F(ScannerTest, AHandFileWhosePathIsNotUtf8IsRestoredAsItsPath) {
    make();
    const fs::path hand = add_hand_file("Lecture\xff.mov");
    EXPECT_EQ(ctx->state.lock()->manual, (std::vector<std::string>{upload_key(hand)}));
    // Copied while the lock is held, because the next make() replaces the context the state lives
    // in. The restored queue must hold the original bytes, so the saved key has to be turned back
    // into the path.
    State saved = *ctx->state.lock();
    make(saved);
    EXPECT_EQ(*ctx->manual_queue.lock(), (std::vector<fs::path>{hand}));
}

TEST_F(ScannerTest, DryRunSettingReachesThePipeline) {
    struct Case {
        std::optional<std::string> value;
        bool dry_run;
    };
    // Only the value "1" switches the dry run on; "true" counts the same as an unset variable.
    // Each round makes a new scanner and queues a file of its own.
    for (const Case& c : std::vector<Case>{{"1", true}, {"true", false}, {std::nullopt, false}}) {
        ScopedEnv env("QUORVELLA_DRY_RUN", c.value);
        picked.clear();
        make();
        add_hand_file("Dry " + c.value.value_or("unset") + ".mp4");
        scanner->scan();
        run_tasks();
        ASSERT_EQ(picked.size(), 1u);
        EXPECT_EQ(picked[0].dry_run, c.dry_run) << c.value.value_or("unset");
    }
}

TEST_F(ScannerTest, UnconvertedRecordingsShowBetweenTenMinutesAndAWeek) {
    make();
    // One second either side of both limits: 600 s is ten minutes and 604800 s is seven days, and
    // both limits themselves still count. The markers are all older than the first watch, so the
    // watched-since mark does not hide them.
    for (const std::int64_t age : {599, 600, 604800, 604801}) {
        const fs::path marker =
            watch / ("Age " + std::to_string(age)) / "double_click_to_convert_01";
        fs::create_directories(marker.parent_path());
        write_file(marker, "");
        set_mtime_ms(marker, kStartWallMs - age * 1000);
    }
    scanner->scan();
    auto converting = ctx->ui.lock()->converting;
    // Sorted because the order of the rows is not part of what is tested.
    std::sort(converting.begin(), converting.end(),
              [](const auto& a, const auto& b) { return a.title < b.title; });
    EXPECT_EQ(converting,
              (std::vector<ConvertingRow>{
                  {"Age 600", path_text(watch / "Age 600" / "double_click_to_convert_01")},
                  {"Age 604800", path_text(watch / "Age 604800" / "double_click_to_convert_01")}}));
    // A week and a millisecond is too old.
    clock.advance(1);
    scanner->scan();
    EXPECT_EQ(ctx->ui.lock()->converting.size(), 1u);
}

// Three rows come back, picked by finish time: 500, 400 and 300. The newest, at 900, has no name
// and so gets no row and takes no place; 200 and 100 are too old to fit. The start of the saved
// result text decides the row's state, and only the free-limit text is replaced by a longer note.
TEST_F(ScannerTest, StartRestoresTheNewestFinishedRowsAndTheHandQueue) {
    State state;
    state.done["k1"] = Done{"One", "r1", 100, "lesson queued"};
    state.done["k2"] = Done{"Two", "r2", 500, "free limit: used"};
    state.done["k3"] = Done{std::nullopt, std::nullopt, 900, "lesson queued"};
    state.done["k4"] = Done{"Four", std::nullopt, 400, "skipped: shorter than 5 seconds"};
    state.done["k5"] = Done{"Five", "r5", 300, "made on this computer (job j5)"};
    state.done["k6"] = Done{"Six", "r6", 200, "lesson queued"};
    state.manual = {"/videos/a.mp4", "/videos/b.mp4"};
    make(state);

    const auto uploads = ctx->ui.lock()->uploads;
    EXPECT_EQ(uploads,
              (std::map<std::string, UploadRow>{
                  {"k2",
                   {"k2", "Two", UploadState::Limit, 100,
                    "No lesson made \u2014 this account has used its free lessons; see your "
                    "account on " +
                        std::string(SERVICE_HOST),
                    500, std::nullopt, std::nullopt}},
                  {"k4",
                   {"k4", "Four", UploadState::Skipped, 100, "skipped: shorter than 5 seconds", 400,
                    std::nullopt, std::nullopt}},
                  {"k5",
                   {"k5", "Five", UploadState::Done, 100, "made on this computer (job j5)", 300,
                    std::nullopt, std::nullopt}},
              }));
    EXPECT_EQ(*ctx->manual_queue.lock(), (std::vector<fs::path>{"/videos/a.mp4", "/videos/b.mp4"}));
    EXPECT_EQ(ctx->state.lock()->manual.size(), 2u);
    const auto lines = log_texts(data);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "restoring 2 queued file(s)"), lines.end());
}

TEST_F(ScannerTest, RetryNowClearsOnlyWhatWasAskedFor) {
    make();
    const fs::path parked = add_hand_file("Parked.mp4");
    const std::string parked_key = path_text(parked);
    // A year ahead, so no entry becomes due by itself and a retry can come only from the request.
    const std::uint64_t far = clock.mono_ms() + 365ull * 24 * 3600 * 1000;
    set_upload_row(*ctx, "account-row", "A", UploadState::Account, 0, "");
    set_upload_row(*ctx, "offline-row", "B", UploadState::Offline, 0, "");
    *scanner->retry_table()->lock() = {{"account-row", {1, far}},
                                       {"offline-row", {1, far}},
                                       {offline_key("account-row"), {2, 0}},
                                       {parked_key, {1, far}}};
    scanner->scan();
    EXPECT_TRUE(tasks.empty());  // parked

    // The star clears entries whose row is in the Account state and nothing else. Of four entries
    // three stay, among them the offline count kept under a key derived from "account-row".
    ctx->retry_now.lock()->insert("*");
    scanner->scan();
    EXPECT_EQ(scanner->retry_table()->lock()->size(), 3u);
    EXPECT_FALSE(scanner->retry_table()->lock()->contains("account-row"));
    EXPECT_TRUE(tasks.empty());

    // A request by key removes just that entry, leaving two, and is taken out of the request set
    // once handled.
    ctx->retry_now.lock()->insert(parked_key);
    scanner->scan();
    EXPECT_TRUE(ctx->retry_now.lock()->empty());
    EXPECT_EQ(*scanner->retry_table()->lock(),
              (std::map<std::string, RetryEntry>{{"offline-row", {1, far}},
                                                 {offline_key("account-row"), {2, 0}}}));
    EXPECT_EQ(tasks.size(), 1u);  // tried again in the same scan
}

TEST_F(ScannerTest, PausedUploadsGetPausedRowsAndKeepTheirPausedAtNote) {
    ScopedEnv zero("QUORVELLA_STABLE_SECS", "0");
    make(watched_since(kStartSecs - 1000));
    ctx->paused_flag->store(true);
    add_recording("Algebra", 10, kStartWallMs - 10'000);
    const fs::path hand = add_hand_file("Lecture.mp4");
    scanner->scan();
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(row(watch / "Algebra")->state, UploadState::Paused);
    EXPECT_EQ(row(watch / "Algebra")->note, "Paused");
    EXPECT_EQ(row(hand)->state, UploadState::Paused);
    EXPECT_EQ(row(hand)->title, "Lecture");

    // Stands for the row of an upload stopped halfway. A scan that wrote its plain "Paused" row
    // over it would lose the percentage shown to the user.
    set_upload_row(*ctx, key("Algebra"), "Algebra", UploadState::Paused, 40, "Paused at 40%");
    scanner->scan();
    EXPECT_EQ(row(watch / "Algebra")->note, "Paused at 40%");
    EXPECT_EQ(row(watch / "Algebra")->pct, 40);

    ctx->paused_flag->store(false);
    scanner->scan();
    EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(ScannerTest, AHandFileThatIsNoLongerARegularFileIsRefused) {
    make();
    const fs::path hand = add_hand_file("Lecture.mov");
    fs::remove(hand);
    // The old file has to be gone first, as mkfifo fails on an existing path. A FIFO makes a
    // telling case because opening one for reading blocks until a writer appears, so its kind must
    // be checked before it is opened.
    ASSERT_EQ(::mkfifo(hand.c_str(), 0600), 0);
    scanner->scan();
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(ctx->manual_queue.lock()->empty());
    EXPECT_TRUE(ctx->state.lock()->manual.empty());
    ASSERT_TRUE(row(hand));
    EXPECT_EQ(row(hand)->state, UploadState::Skipped);
    EXPECT_EQ(row(hand)->note, "Not a regular file \u2014 not uploaded");
    const auto lines = log_texts(data);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "not a regular file, not uploaded: " + path_text(hand)),
              lines.end());
}

TEST_F(ScannerTest, DeletedHandFileLeavesTheQueueWithoutARowChange) {
    make();
    const fs::path hand = add_hand_file("Gone.mp4");
    // Compared as a whole after the scan, so it does not matter whether queueing made a row: the
    // scan may neither add, change nor remove one.
    const auto before = row(hand);
    fs::remove(hand);
    scanner->scan();
    EXPECT_TRUE(ctx->manual_queue.lock()->empty());
    EXPECT_TRUE(ctx->state.lock()->manual.empty());
    EXPECT_NE(testing::read_file(data / "state.json").find("\"manual\": []"), std::string::npos);
    EXPECT_EQ(row(hand), before);
    EXPECT_TRUE(tasks.empty());
}

TEST_F(ScannerTest, MissingWatchFolderIsLoggedOncePerAbsence) {
    fs::remove_all(watch.path());
    make();
    add_hand_file("Still works.mp4");
    scanner->scan();
    scanner->scan();
    EXPECT_EQ(tasks.size(), 1u);
    fs::create_directories(watch.path());
    scanner->scan();
    fs::remove_all(watch.path());
    scanner->scan();
    const auto lines = log_texts(data);
    // Two scans in the first absence give one line, and the folder's return arms the message again
    // for the second. The hand file is started all the same, and a missing folder is not reported
    // as a folder error.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         path_text(watch.path()) + " does not exist yet; waiting"),
              2);
    EXPECT_FALSE(ctx->ui.lock()->folder_error);
}

TEST_F(ScannerTest, OfflineRowsStartOneConnectivityWaitEveryThirtySeconds) {
    make();
    std::map<std::string, RetryEntry> entries;
    for (int i = 0; i < 5; ++i) {
        const std::string k = "offline-" + std::to_string(i);
        set_upload_row(*ctx, k, k, UploadState::Offline, 0, "No internet");
        // Due only after 120 s, well past the 60 s this test covers, so no entry is retried
        // because its own time has come.
        entries[k] = {1, clock.mono_ms() + 120'000};
        entries[offline_key(k)] = {3, 0};
    }
    entries["other"] = {1, clock.mono_ms() + 120'000};
    *scanner->retry_table()->lock() = entries;

    clock.advance(29'999);
    scanner->scan();
    EXPECT_TRUE(tasks.empty());
    clock.advance(1);
    scanner->scan();
    scanner->scan();  // one at a time
    ASSERT_EQ(tasks.size(), 1u);

    online = false;
    // The check says offline, so the task ends and leaves every entry as it was, both the retry
    // times and the offline counts.
    run_tasks();
    EXPECT_EQ(*scanner->retry_table()->lock(), entries);
    // The last wait started at 30 s, so this is 59 s and the next is due at 60 s.
    clock.advance(29'000);
    scanner->scan();
    EXPECT_TRUE(tasks.empty());  // 30 s after the last one started
    clock.advance(1'000);
    scanner->scan();
    online = true;
    run_tasks();
    // Back online, the retry entry and the offline count of all five rows are dropped. "other" has
    // no offline row and keeps its time.
    EXPECT_EQ(*scanner->retry_table()->lock(),
              (std::map<std::string, RetryEntry>{{"other", entries["other"]}}));
    const auto lines = log_texts(data);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "internet is back; retrying now"), 1);
}

// The online check blocks until released, and the wait has to return at its limit regardless. An
// answer that comes after that must neither clear the entry nor be logged as the internet being
// back.
TEST_F(ScannerTest, ConnectivityWaitGivesUpAfterItsLimit) {
    make();
    *scanner->retry_table()->lock() = {{"k", {1, 5}}};
    auto probe_running = std::make_shared<std::atomic<bool>>(true);
    std::promise<void> release;
    std::promise<void> probe_ended;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        wait_until_online({"k"}, ctx, scanner->retry_table(), probe_running, [&](Ctx&) {
            released.wait();
            probe_ended.set_value();
            return true;
        });
        finished = true;
    });
    // Move the clock past the limit until the waiter notices.
    while (!finished) {
        clock.advance(ONLINE_WAIT_LIMIT.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_FALSE(probe_running->load());
    EXPECT_EQ(scanner->retry_table()->lock()->size(), 1u);
    // The check refers to locals of this test and is still running after the wait returned, so it
    // is released and waited for before they go out of scope.
    release.set_value();
    probe_ended.get_future().wait();
    const auto lines = log_texts(data);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "internet is back; retrying now"), 0);
}

TEST_F(ScannerTest, ATaskThatCannotStartLeavesTheSlotFree) {
    make();
    add_hand_file("Lecture.mp4");
    fail_start = true;
    // The error reaches the caller of scan(), but the slot must be empty again and the file still
    // queued, or the next scan could not start it.
    EXPECT_THROW(scanner->scan(), std::system_error);
    EXPECT_FALSE(scanner->current_upload()->lock()->has_value());
    fail_start = false;
    scanner->scan();
    EXPECT_EQ(tasks.size(), 1u);
}

// The same with the scanner's own task starter, which hears of the failure
// as a value.
TEST_F(ScannerTest, ItsOwnStarterAlsoLeavesTheSlotFreeWhenNoThreadStarts) {
    make();
    ScannerHooks hooks;
    hooks.pipeline = [](const std::shared_ptr<Ctx>&, const Candidate&, const std::string&, bool,
                        const RetryTablePtr&, const RefusalsPtr&) {};
    hooks.online_check = [](Ctx&) { return false; };
    // Replaces the scanner from make() by one without a start_task hook, so that its built-in
    // starter is used.
    scanner = std::make_unique<Scanner>(ctx, std::move(hooks));
    add_hand_file("Lecture.mp4");
    replace_task_spawner([](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_ANY_THROW(scanner->scan());
    EXPECT_FALSE(scanner->current_upload()->lock()->has_value());
    replace_task_spawner([this](std::string name, std::function<void()> work) {
        tasks.emplace_back(std::move(name), std::move(work));
    });
    scanner->scan();
    // An empty function puts the normal spawner back. The one above refers to this fixture and
    // must not stay in place after the test.
    replace_task_spawner({});
    EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(ScannerTest, RecordingTaskFreesItsSlotEvenWhenThePipelineThrows) {
    make();
    // The task is called directly here, so the test first sets up what a scan would have: the busy
    // flag and the running recording.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto current = std::make_shared<CurrentUpload>();
    *current->lock() = RunningRecording{"k", "Name"};
    ctx->recording_busy = true;
    const PipelineStep throwing = [](const std::shared_ptr<Ctx>& c, const Candidate&,
                                     const std::string&, bool, const RetryTablePtr&,
                                     const RefusalsPtr&) {
        // Set again inside the pipeline, so the flag can end up false only if it is cleared after
        // the pipeline has thrown.
        c->recording_busy = true;
        throw std::runtime_error("pipeline broke");
    };
    EXPECT_THROW(recording_task(ctx, Candidate{"k", "k", {}, 1, "Name"}, false,
                                std::make_shared<RetryTable>(), std::make_shared<Refusals>(),
                                current, busy, throwing),
                 std::runtime_error);
    EXPECT_FALSE(busy->load());
    EXPECT_FALSE(ctx->recording_busy.load());
    EXPECT_FALSE(current->lock()->has_value());
}

TEST(ServiceReachable, NeedsASessionAndAnAccountAnswer) {
    TempDir data;
    FakeShell shell;
    testing::FakeService service;
    ScopedEnv api("QUORVELLA_API", service.base());
    State state;
    state.session = Session{"tok", "r", 4'000'000'000, service.base(), "anon", std::nullopt};
    Ctx ctx(shell, data.path(), std::nullopt, "status", state);
    struct Case {
        testing::FakeService::Answer answer;
        bool reachable;
    };
    // A 200 alone is not enough: a captive portal answers so too, with a page of its own. The body
    // has to be an account, and error answers count as not reachable.
    const std::vector<Case> cases = {
        {{200, R"({"email":"t@x.org","name":null,"avatar_url":null,"plan":"free"})"}, true},
        {{200, "<html>captive portal</html>"}, false},
        {{500, "{}"}, false},
        {{401, "{}"}, false},
    };
    for (const auto& c : cases) {
        service.on("GET", "/api/me", std::vector<testing::FakeService::Answer>{c.answer});
        EXPECT_EQ(service_reachable(ctx), c.reachable) << c.answer.status << " " << c.answer.body;
    }
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer tok");
    ctx.state.lock()->session.reset();
    // Forgets the requests of the cases above, so the empty list below proves that without a
    // session nothing is sent at all.
    service.clear_requests();
    EXPECT_FALSE(service_reachable(ctx));
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace qv

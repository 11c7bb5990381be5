/*
 * Checks the scans that find finished and unconverted Zoom recordings by building small folder
 * trees, running a scan and comparing its answer with an expected list. File times are set by hand
 * because the order of the answer depends on them. The RecordingsMemory tests use a fresh
 * scan_zoom_recordings call as the reference: facts turns both listings into text, and the two
 * must agree after a change. Counters of folders listed or looked at then show whether the memory
 * really saved work. Tests of the folder watches hold a manual clock still, so that a timed look
 * cannot hide a watch that heard nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fakes/change_queue_overflow.h"
#include "fakes/test_support.h"
#include "zoom/recordings.h"
#include "zoom/zoom_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::overflow_change_queue;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Sets the access and modification times to the same whole second. With follow false a symbolic
// link is stamped itself instead of its target. The ASSERT only leaves this helper, so a test goes
// on after a failure here.
void set_mtime(const fs::path& path, std::int64_t secs, bool follow = true) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
}

// Creates missing parent folders too, so one call makes a whole meeting folder. Only the file gets
// the chosen time; its folder keeps the time at which the entry was really added.
void make_file(const fs::path& path, std::size_t bytes, std::int64_t mtime = 1'700'000'000) {
    fs::create_directories(path.parent_path());
    write_file(path, std::string(bytes, 'v'));
    // Has to come after the write, which would set the modification time to now.
    set_mtime(path, mtime);
}

// The names of a folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
    // Directory iteration has no specified order, so tests that depend on it read the real order
    // here instead of assuming that names come sorted.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Gives "folder/file" for each recording and keeps the order of the scan, so one comparison checks
// the choice of file, the set of folders and the sorting.
std::vector<std::string> names_of(const std::vector<ZoomRecording>& recordings) {
    std::vector<std::string> names;
    for (const auto& r : recordings) {
        names.push_back(r.folder.filename().string() + "/" + r.file.filename().string());
    }
    return names;
}

// Each folder below stands for one rule, and the final list of names checks them together. Folders
// that must drop out hold files that would win if their rule were missing.
TEST(ScanZoomRecordings, FindsTheFinishedRecordingOfEachFolder) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    // Largest .mp4 wins; other media do not count.
    make_file(watch / "Algebra" / "video1.mp4", 10, 1'700'000'300);
    // Larger than both .mp4 files, so a choice by size alone would take this one.
    make_file(watch / "Algebra" / "audio_only.m4a", 500);
    make_file(watch / "Algebra" / "recording.mp4", 200, 1'700'000'400);
    // Equal sizes: the one listed first.
    make_file(watch / "Equal" / "a.mp4", 50, 1'700'000'100);
    make_file(watch / "Equal" / "b.mp4", 50, 1'700'000'100);
    // A conversion marker drops the folder, whatever else it holds.
    make_file(watch / "Unconverted" / "double_click_to_convert_01.zoom", 3);
    // At 900 bytes this is the largest .mp4 of the tree; its folder must still be absent from the
    // recordings.
    make_file(watch / "Unconverted" / "big.mp4", 900);
    // Nothing here qualifies: empty, hidden, upper case, a link, a folder.
    make_file(watch / "Ignored" / "empty.mp4", 0);
    // This file and the ones after it are not empty, so it is the name or the kind of entry that
    // rules them out, not the size.
    make_file(watch / "Ignored" / ".partial.mp4", 70);
    make_file(watch / "Ignored" / "clip.MP4", 70);
    make_file(dir / "elsewhere.mp4", 80);
    fs::create_symlink(dir / "elsewhere.mp4", watch / "Ignored" / "link.mp4");
    // A folder whose name ends in .mp4 must not be taken for a file.
    fs::create_directories(watch / "Ignored" / "folder.mp4");
    // Plain files in the watch folder itself are not recordings.
    make_file(watch / "loose.mp4", 90);
    // Hidden folders count; a link to a folder is scanned like one; a folder
    // name that is not UTF-8 still gives a key.
    make_file(watch / ".hidden" / "h.mp4", 20, 1'700'000'500);
    // The real folder lies outside the watch folder, so it can enter the answer only through the
    // link, and under the link's name.
    make_file(dir / "linked-target" / "l.mp4", 30, 1'700'000'200);
    fs::create_symlink(dir / "linked-target", watch / "Linked");
    make_file(watch / "Caf\xe9" / "c.mp4", 40, 1'600'000'000);

    const ZoomListing listing = scan_zoom_recordings(watch);
    // Stops the test here, because the code further down indexes into the recordings.
    ASSERT_FALSE(listing.failure);
    const auto equal = listing_order(watch / "Equal");
    // Repeats the tie rule on the real listing: whichever of a.mp4 and b.mp4 has the lower
    // position is the expected winner.
    const std::string equal_first = std::find(equal.begin(), equal.end(), "a.mp4") <
                                            std::find(equal.begin(), equal.end(), "b.mp4")
                                        ? "a.mp4"
                                        : "b.mp4";
    // Oldest first.
    EXPECT_EQ(names_of(listing.recordings),
              (std::vector<std::string>{"Caf\xe9/c.mp4", "Equal/" + equal_first, "Linked/l.mp4",
                                        "Algebra/recording.mp4", ".hidden/h.mp4"}));
    // Times ending in 100, 200, 400 and 500 follow the one from 1'600'000'000, which puts Algebra
    // fourth, at index 3.
    const ZoomRecording& algebra = listing.recordings[3];
    EXPECT_EQ(algebra.folder, watch / "Algebra");
    EXPECT_EQ(algebra.size, 200u);
    EXPECT_EQ(unix_secs(algebra.modified), 1'700'000'400u);
    // The byte E9 is not valid UTF-8 at this place, and path_text shows it as U+FFFD. The folder
    // field itself keeps the raw byte, as the list of names above shows.
    EXPECT_EQ(path_text(listing.recordings[0].folder), path_text(watch) + "/Caf\xef\xbf\xbd");
}

// With all four times equal, the sort has to be stable: an unstable one could swap folders between
// scans although nothing had changed.
TEST(ScanZoomRecordings, EqualTimesKeepTheListingOrder) {
    TempDir dir;
    for (const char* name : {"one", "two", "three", "four"}) {
        make_file(dir / name / "r.mp4", 10, 1'700'000'000);
    }
    std::vector<std::string> expected;
    for (const auto& name : listing_order(dir.path())) {
        expected.push_back(name + "/r.mp4");
    }
    EXPECT_EQ(names_of(scan_zoom_recordings(dir.path()).recordings), expected);
}

TEST(ScanZoomRecordings, ReportsWhyTheWatchFolderCannotBeListed) {
    TempDir dir;
    EXPECT_EQ(scan_zoom_recordings(dir / "missing").failure, FolderFailure::NotFound);
    // The scan for markers has no failure field to fill in; for a missing folder it gives an empty
    // list.
    EXPECT_TRUE(scan_unconverted_recordings(dir / "missing").empty());
    make_file(dir / "plain", 5);
    // The path exists but is not a folder, which is reported apart from a missing one.
    EXPECT_EQ(scan_zoom_recordings(dir / "plain").failure, FolderFailure::Other);
    // Root may read a folder whatever its permission bits say, so the case can be tried only as
    // another user.
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::none);
        EXPECT_EQ(scan_zoom_recordings(dir / "locked").failure, FolderFailure::PermissionDenied);
        // Gives access back, since a folder without permissions could not be opened for clean-up
        // either.
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
}

// A marker is recognised by the beginning of its name, with or without a number and .zoom after
// it. One entry is expected for each of A, B and D; C and the loose marker give none.
TEST(ScanUnconvertedRecordings, ListsTheFirstMarkerOfEachFolder) {
    TempDir dir;
    make_file(dir / "A" / "double_click_to_convert_01.zoom", 3, 1'700'000'123);
    make_file(dir / "A" / "video.mp4", 10);
    fs::create_directories(dir / "B" / "double_click_to_convert");  // a folder marker counts
    // Stamped after the folder was made, so the answer must carry the time of the marker itself
    // and not that of B.
    set_mtime(dir / "B" / "double_click_to_convert", 1'700'000'456);
    make_file(dir / "C" / "double_click_to_conver", 3);  // one letter short
    // Lies directly in the scanned folder and so belongs to no meeting folder.
    make_file(dir / "double_click_to_convert_loose", 3);
    fs::create_directories(dir / "D");
    // The target does not exist, so following the link would give no time at all.
    fs::create_symlink(dir / "nowhere", dir / "D" / "double_click_to_convert_02.zoom");

    auto found = scan_unconverted_recordings(dir.path());
    // The order of this scan is not under test; sorting by folder makes the indexes below stand
    // for A, B and D.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.folder < b.folder; });
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].marker, dir / "A" / "double_click_to_convert_01.zoom");
    EXPECT_EQ(unix_secs(found[0].modified), 1'700'000'123u);
    EXPECT_EQ(found[1].marker, dir / "B" / "double_click_to_convert");
    EXPECT_EQ(unix_secs(found[1].modified), 1'700'000'456u);
    // A dangling link is read as itself, not followed.
    EXPECT_EQ(found[2].folder, dir / "D");
    EXPECT_GT(unix_secs(found[2].modified), 0u);
}

// The known set may hold the key of a folder or of a file, and either one is enough to leave a
// recording out. One recording is known by each kind of key and the third by neither.
TEST(FilterNewRecordings, LeavesOutKnownFoldersAndFiles) {
    TempDir dir;
    make_file(dir / "2024-03-05 09.30.00 Algebra 987654321" / "r.mp4", 10, 1'700'000'001);
    make_file(dir / "Known folder" / "r.mp4", 10, 1'700'000'002);
    make_file(dir / "Known file" / "r.mp4", 10, 1'700'000'003);
    const auto recordings = scan_zoom_recordings(dir.path()).recordings;
    ASSERT_EQ(recordings.size(), 3u);
    const std::set<std::string> known = {path_text(dir / "Known folder"),
                                         path_text(dir / "Known file" / "r.mp4")};
    const auto fresh = filter_new_recordings(recordings, known);
    ASSERT_EQ(fresh.size(), 1u);
    // The title loses the date and time in front and the number at the end: "2024-03-05 09.30.00
    // Algebra 987654321" becomes "Algebra". Index 0 is this recording because its time is the
    // oldest of the three.
    EXPECT_EQ(fresh[0], (RecentRecording{"Algebra", path_text(recordings[0].file), 1'700'000'001,
                                         10, std::nullopt}));
}

// A listing as text, every field that a scan answers.
std::vector<std::string> facts(const ZoomListing& listing) {
    // Times are written as raw clock counts, not as seconds, so a difference within one second
    // also shows. The order is kept, which makes a wrong order a mismatch too.
    std::vector<std::string> out;
    for (const auto& r : listing.recordings) {
        out.push_back("rec " + path_text(r.folder) + " | " + path_text(r.file) + " | " +
                      std::to_string(r.modified.time_since_epoch().count()) + " | " +
                      std::to_string(r.size));
    }
    for (const auto& u : listing.unconverted) {
        out.push_back("unconverted " + path_text(u.folder) + " | " + path_text(u.marker) + " | " +
                      std::to_string(u.modified.time_since_epoch().count()));
    }
    // Written as a line of its own, so a failed listing never compares equal to an empty one.
    if (listing.failure) {
        out.push_back("failure " + std::to_string(static_cast<int>(*listing.failure)));
    }
    return out;
}

// Longer than a scheduler tick, the coarsest clock local file systems stamp
// changes with, so a change in the tick of a listing is still caught.
constexpr std::chrono::milliseconds kMargin{40};

// Waits until everything changed so far is older than the margin.
void let_times_settle() {
    // Waits 40 + 15 = 55 milliseconds, a little over the margin. It polls the system clock, the
    // same wall clock that file times are taken from.
    const auto until = std::chrono::system_clock::now() + kMargin + std::chrono::milliseconds(15);
    while (std::chrono::system_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Writes to the existing file, so its name and the folder's own modification time stay as they
// were; a scan that trusts the folder's time alone would miss it. The temporary stream closes at
// the end of the statement, so the bytes are written when this returns.
void append(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
}

// One memory lives through all the steps, and each step starts from the tree the last one left, so
// their order matters: "m2 renamed", for example, exists only after the rename.
TEST(RecordingsMemory, AnswersWhatAFreshScanWouldAfterEveryKindOfChange) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    make_file(watch / "m1" / "video.mp4", 10, 1'600'000'001);
    make_file(watch / "m2" / "video.mp4", 20, 1'600'000'002);
    make_file(watch / "m3" / "video.mp4", 30, 1'600'000'003);
    make_file(watch / "m3" / "chat.txt", 3);
    make_file(watch / "loose.mp4", 5);
    make_file(dir / "elsewhere" / "linked" / "video.mp4", 40, 1'600'000'004);
    RecordingsMemory memory(kMargin);

    struct Step {
        std::string what;
        std::function<void()> change;
    };
    // The first step changes nothing, so it compares the very first scan, made with nothing
    // remembered yet, with a fresh one.
    const std::vector<Step> steps = {
        {"nothing changes", [] {}},
        {"a file grows in place", [&] { append(watch / "m1" / "video.mp4", "more"); }},
        {"a file gets a new time, same size",
         [&] { set_mtime(watch / "m2" / "video.mp4", 1'600'000'900); }},
        {"the folder's time changes, its files do not",
         [&] { set_mtime(watch / "m3", 1'500'000'000); }},
        {"a file of a folder is removed", [&] { fs::remove(watch / "m3" / "chat.txt"); }},
        {"a bigger .mp4 overtakes", [&] { make_file(watch / "m2" / "second.mp4", 99); }},
        {"a new folder", [&] { make_file(watch / "m4" / "r.mp4", 7, 1'600'000'005); }},
        {"a folder is renamed", [&] { fs::rename(watch / "m2", watch / "m2 renamed"); }},
        {"a conversion marker appears",
         [&] { make_file(watch / "m1" / "double_click_to_convert_01", 1, 1'600'000'006); }},
        {"the marker is touched",
         [&] { set_mtime(watch / "m1" / "double_click_to_convert_01", 1'600'000'007); }},
        {"the marker goes", [&] { fs::remove(watch / "m1" / "double_click_to_convert_01"); }},
        {"a folder is replaced by a link to another",
         [&] {
             // The name must be free before the link can be made. Both happen between two scans,
             // so the memory sees only that m4 has become something else.
             fs::remove_all(watch / "m4");
             fs::create_symlink(dir / "elsewhere" / "linked", watch / "m4");
         }},
        {"the linked folder's file grows",
         [&] { append(dir / "elsewhere" / "linked" / "video.mp4", "x"); }},
        {"a folder is removed", [&] { fs::remove_all(watch / "m3"); }},
        {"the file becomes empty", [&] { write_file(watch / "m1" / "video.mp4", ""); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // At once, in the tick of the change.
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        // Lets the change grow older than the margin, so that the next listing can be relied on
        // later.
        let_times_settle();
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        // Listed now long after its last change: the next scan lists nothing.
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        // Right answers alone would not show that anything was remembered; zero folders listed
        // does.
        EXPECT_EQ(memory.listed_last_scan(), 0u);
    }
}

TEST(RecordingsMemory, AChangeRightAfterAListingIsNotMissed) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    make_file(watch / "m1" / "video.mp4", 10);
    RecordingsMemory memory(kMargin);
    // Makes the files older than the margin before the first scan, so that scan's answer may be
    // kept and the loop tests whether it is dropped in time.
    let_times_settle();
    (void)memory.scan(watch);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Listed, then changed within the same tick: equal folder times at
        // the coarse clock's step, yet a new entry.
        make_file(watch / "m1" / ("new" + std::to_string(round) + ".mp4"), 20 + round);
        // Adds an entry to the watch folder too, so both levels have just been changed when they
        // are listed.
        make_file(watch / ("n" + std::to_string(round)) / "r.mp4", 5);
        (void)memory.scan(watch);
        // Sizes run 40, 41 and on to 44, so the file added here becomes the largest .mp4 of m1 in
        // each round. If the memory kept the listing made just before, it would answer with the
        // wrong file.
        make_file(watch / "m1" / ("newer" + std::to_string(round) + ".mp4"), 40 + round);
        make_file(watch / ("o" + std::to_string(round)) / "r.mp4", 5);
        let_times_settle();
        // The folder times no longer change here, so the memory must have noted that its last
        // listing was too close to a change to be kept.
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
    }
}

TEST(RecordingsMemory, ASettledFolderKeepsItsAnswerButANewEntryIsSeen) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    make_file(watch / "done" / "video.mp4", 10, 1'600'000'001);
    make_file(watch / "open" / "video.mp4", 10, 1'600'000'002);
    RecordingsMemory memory(kMargin);
    // Tells the memory which folders need no further look at their files. It is asked with the
    // folder's key, in the form path_text gives.
    const auto settled = [&](const std::string& key) { return key == path_text(watch / "done"); };
    let_times_settle();
    (void)memory.scan(watch, settled);
    let_times_settle();
    (void)memory.scan(watch, settled);
    // Confirms that both folders are answered from memory before the files change; otherwise the
    // sizes below would prove nothing.
    ASSERT_EQ(memory.listed_last_scan(), 0u);

    // In place: the open folder's file is looked at again, the done one's not.
    append(watch / "done" / "video.mp4", "more");
    append(watch / "open" / "video.mp4", "more");
    const auto sizes = [](const ZoomListing& listing) {
        std::vector<std::uint64_t> out;
        for (const auto& r : listing.recordings) {
            out.push_back(r.size);
        }
        return out;
    };
    // Both files grew from 10 to 14 bytes, but the settled folder still answers with the
    // remembered 10. Its older time keeps it first in the list.
    EXPECT_EQ(sizes(memory.scan(watch, settled)), (std::vector<std::uint64_t>{10, 14}));

    // A new entry in the done folder makes it listed and looked at again.
    make_file(watch / "done" / "double_click_to_convert_01", 1, 1'600'000'003);
    let_times_settle();
    // The settled test still says yes for this folder; the new entry outweighs it, and the listing
    // matches a fresh scan again, including the time and place of the marker.
    const ZoomListing seen = memory.scan(watch, settled);
    EXPECT_EQ(facts(seen), facts(scan_zoom_recordings(watch)));
    ASSERT_EQ(seen.unconverted.size(), 1u);
    EXPECT_EQ(seen.unconverted[0].folder, watch / "done");
}

// The kernel tells which watched folders changed: a quiet folder is not
// looked at at all, and whatever changes is seen in the scan right after,
// without waiting for any clock.
TEST(RecordingsMemory, WatchedFoldersAreSeenChangingAtOnceAndQuietOnesAreNotLookedAt) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    make_file(watch / "m1" / "video.mp4", 10, 1'600'000'001);
    make_file(watch / "m2" / "video.mp4", 20, 1'600'000'002);
    make_file(watch / "m3" / "video.mp4", 30, 1'600'000'003);
    make_file(dir / "elsewhere" / "linked" / "video.mp4", 40, 1'600'000'004);
    make_file(dir / "elsewhere" / "shared.mp4", 50, 1'600'000'005);
    make_file(dir / "spare" / "video.mp4", 60, 1'600'000'006);
    // A granularity no test outlives: only the watches can make a folder
    // quiet. The clock of the regular full look stands still.
    ManualClock clock(false);
    // Puts the manual clock in use for this test; as it is never advanced here, no regular look
    // falls due.
    const ScopedClock use_clock(clock);
    RecordingsMemory memory(std::chrono::hours(1));
    (void)memory.scan(watch);

    struct Step {
        std::string what;
        std::function<void()> change;
        // Expected count once a step's change has been taken in. A folder reached through a link
        // counts, and so does one whose file has a second name, since either can change without
        // its watch hearing of it.
        std::size_t looked_when_quiet;  // folders no watch can vouch for
    };
    // The counts follow the state of the tree: 1 once m4 is a link, 2 once big.mp4 in m1 shares
    // its file with a name outside, and 1 again when the marker in m1 takes the place of its
    // recording.
    const std::vector<Step> steps = {
        {"nothing changes", [] {}, 0},
        {"a file grows in place", [&] { append(watch / "m1" / "video.mp4", "more"); }, 0},
        {"a file gets a new time, same size",
         [&] { set_mtime(watch / "m2" / "video.mp4", 1'600'000'900); }, 0},
        {"a bigger .mp4 overtakes", [&] { make_file(watch / "m2" / "second.mp4", 99); }, 0},
        {"a new folder", [&] { make_file(watch / "m4" / "r.mp4", 7, 1'600'000'007); }, 0},
        {"a folder is renamed", [&] { fs::rename(watch / "m2", watch / "m2 renamed"); }, 0},
        {"a folder is replaced by another of the same name",
         [&] {
             // The name m3 stays but a different folder now stands behind it. The watch must move
             // to the new folder, which the next two steps check from both sides.
             fs::rename(watch / "m3", dir / "m3 old");
             fs::rename(dir / "spare", watch / "m3");
         },
         0},
        {"the folder that took its place grows", [&] { append(watch / "m3" / "video.mp4", "x"); },
         0},
        {"the folder it replaced changes elsewhere",
         [&] { append(dir / "m3 old" / "video.mp4", "x"); }, 0},
        {"a folder is replaced by a link to another",
         [&] {
             fs::remove_all(watch / "m4");
             fs::create_symlink(dir / "elsewhere" / "linked", watch / "m4");
         },
         1},
        {"the linked folder's file grows",
         [&] { append(dir / "elsewhere" / "linked" / "video.mp4", "x"); }, 1},
        {"a file gets a second name outside",
         [&] { fs::create_hard_link(dir / "elsewhere" / "shared.mp4", watch / "m1" / "big.mp4"); },
         2},
        {"it grows under that other name",
         [&] { append(dir / "elsewhere" / "shared.mp4", "grown"); }, 2},
        {"a conversion marker appears",
         [&] { make_file(watch / "m1" / "double_click_to_convert_01", 1, 1'600'000'008); }, 1},
        {"the file becomes empty", [&] { write_file(watch / "m2 renamed" / "video.mp4", ""); }, 1},
        {"a folder is removed", [&] { fs::remove_all(watch / "m2 renamed"); }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // This scan takes in the change at once; the second one must give the same answer while
        // looking only at the folders that cannot be vouched for.
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        EXPECT_EQ(memory.looked_last_scan(), step.looked_when_quiet);
        // Only those are listed again (under this granularity, each time).
        EXPECT_EQ(memory.listed_last_scan(), step.looked_when_quiet);
    }

    // The watch folder itself replaced.
    fs::rename(watch, dir / "Zoom old");
    make_file(watch / "n1" / "r.mp4", 3, 1'600'000'009);
    EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
    // Changes a file in the old tree, which the memory may still have been watching under the same
    // path. It must neither alter the answer nor add to the count below.
    append(dir / "Zoom old" / "m1" / "video.mp4", "x");
    append(watch / "n1" / "r.mp4", "x");
    EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
    // The one folder looked at is n1, whose file has just grown.
    EXPECT_EQ(memory.looked_last_scan(), 1u);
    EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
    // The link and the shared file went away with the old tree, so no folder is left that needs a
    // look each time.
    EXPECT_EQ(memory.looked_last_scan(), 0u);
}

// Where the kernel cannot vouch for a folder (no watch to be had, or events
// lost), it is looked at as without watches; one note says why.
TEST(RecordingsMemory, FoldersWithoutAWatchOrWithLostEventsAreLookedAt) {
    ManualClock clock(false);
    const ScopedClock use_clock(clock);
    struct Case {
        std::string what;
        RecordingsMemory::Watching watching;
        std::size_t looked_when_quiet;  // of 4 folders
        bool noted;
    };
    // With two watches, one goes to the watch folder and one to a meeting folder, which leaves 4 -
    // 1 = 3 folders to be looked at in each scan.
    const std::vector<Case> cases = {
        {"not watching", {.watch = false}, 4, false},
        {"no watch to be had", {.max_watches = 0}, 4, true},
        {"watches used up after the watch folder and one folder", {.max_watches = 2}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path watch = dir / "Zoom";
        for (int i = 1; i <= 4; ++i) {
            make_file(watch / ("m" + std::to_string(i)) / "video.mp4", 10 * i, 1'600'000'000 + i);
        }
        RecordingsMemory memory(std::chrono::hours(1), c.watching);
        (void)memory.scan(watch);
        // Taking the note clears it, so the second call finds nothing. A memory told not to watch
        // has nothing to report.
        EXPECT_EQ(memory.take_note().has_value(), c.noted);
        EXPECT_FALSE(memory.take_note().has_value());
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            // Each folder is changed in turn, so the test does not depend on which of them got a
            // watch.
            append(watch / ("m" + std::to_string(i)) / "video.mp4", "more");
            EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        }
        (void)memory.scan(watch);
        EXPECT_EQ(memory.looked_last_scan(), c.looked_when_quiet);
    }

    // More events than the kernel keeps: the change after them is lost to
    // the watch, not to the scan.
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    make_file(watch / "busy" / "a.mp4", 1, 1'600'000'001);
    make_file(watch / "busy" / "b.mp4", 1, 1'600'000'002);
    make_file(watch / "quiet" / "video.mp4", 10, 1'600'000'003);
    RecordingsMemory memory(std::chrono::hours(1));
    (void)memory.scan(watch);
    (void)memory.scan(watch);
    // Shows that the watches alone keep both folders quiet; without this the last check could not
    // tell recovery from never having worked.
    ASSERT_EQ(memory.looked_last_scan(), 0u);
    ASSERT_TRUE(overflow_change_queue(watch / "busy" / "a.mp4", watch / "busy" / "b.mp4"));
    // Comes after the queue is full, so no event for this folder can be counted on.
    append(watch / "quiet" / "video.mp4", "more");
    EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
    (void)memory.scan(watch);
    // After the lost events have been made up for by a full look, the watches must be relied on
    // again and not given up for good.
    EXPECT_EQ(memory.looked_last_scan(), 0u);
}

// Lost events may hide that a meeting folder's watch died with its folder:
// whatever took its name is watched afresh, and what is later saved in it is
// seen at once.
TEST(RecordingsMemory, AFolderReplacedWhileEventsWereLostIsWatchedAgain) {
    ManualClock clock(false);
    const ScopedClock use_clock(clock);
    struct Case {
        std::string what;
        std::function<void(const fs::path& meeting, const fs::path& aside)> replace;
    };
    // The replacements start out empty and differ in how the new folder relates to the old one. A
    // file system may give a new folder the inode number of a removed one, so the first case can
    // look like the same folder.
    const std::vector<Case> cases = {
        {"removed and made again",
         [](const fs::path& meeting, const fs::path&) {
             fs::remove_all(meeting);
             fs::create_directory(meeting);
         }},
        {"renamed away and its name made again",
         [](const fs::path& meeting, const fs::path& aside) {
             fs::rename(meeting, aside / "moved");
             fs::create_directory(meeting);
         }},
        {"moved away and a copy moved in",
         [](const fs::path& meeting, const fs::path& aside) {
             // Made while the meeting folder still exists, so the two certainly have different
             // inode numbers.
             fs::create_directory(aside / "copy");
             fs::rename(meeting, aside / "moved");
             fs::rename(aside / "copy", meeting);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path watch = dir / "Zoom";
        const fs::path meeting = watch / "2024-03-05 09.30.00 Algebra 987654321";
        make_file(watch / "busy" / "a.mp4", 1, 1'600'000'001);
        make_file(watch / "busy" / "b.mp4", 1, 1'600'000'002);
        make_file(meeting / "chat.txt", 1);
        // Outside the watch folder, so what is moved there is no longer part of a scan.
        fs::create_directories(dir / "aside");
        RecordingsMemory memory(std::chrono::hours(1));
        (void)memory.scan(watch);
        (void)memory.scan(watch);
        ASSERT_EQ(memory.looked_last_scan(), 0u);

        ASSERT_TRUE(overflow_change_queue(watch / "busy" / "a.mp4", watch / "busy" / "b.mp4"));
        c.replace(meeting, dir / "aside");
        // Neither the old nor the new folder holds an .mp4, so this passes even if the new folder
        // has no watch. The files saved further down put that to the test.
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        (void)memory.scan(watch);

        make_file(meeting / "video.mp4", 10, 1'600'000'003);
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        // Growing in place leaves the folder's own time alone, so this is seen only if the new
        // folder is watched or looked at; the count of zero at the end rules out a look at each
        // scan.
        append(meeting / "video.mp4", "more");
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        (void)memory.scan(watch);
        EXPECT_EQ(memory.looked_last_scan(), 0u);
    }
}

// What no watch hears of (a file written through a name it got after its
// folder's last look, or through a shared mapping) is seen within a minute,
// and those regular looks are spread over the minute, not made all at once.
TEST(RecordingsMemory, WhatNoWatchHearsOfIsSeenWithinAMinuteByLooksSpreadOverIt) {
    constexpr int kFolders = 12;
    constexpr std::uint64_t kScanMs = 10'000;
    // Owns the mapping, so it is undone even when an ASSERT leaves the test early. MAP_FAILED
    // stands for no mapping, as mmap never returns it for a good one.
    struct Mapping {
        void* at = MAP_FAILED;
        ~Mapping() {
            if (at != MAP_FAILED) {
                ::munmap(at, 10);
            }
        }
    };
    // The ready part runs before the last quiet scan and the change after it, so the memory has
    // had its chance to notice the preparation but not the change.
    struct Case {
        std::string what;
        std::function<void(const fs::path& file, const fs::path& aside, Mapping& mapping)> ready;
        std::function<void(const fs::path& file, const fs::path& aside, Mapping& mapping)> change;
    };
    const auto nothing = [](const fs::path&, const fs::path&, Mapping&) {};
    const std::vector<Case> cases = {
        {"written through a second name made after its last look", nothing,
         [](const fs::path& file, const fs::path& aside, Mapping&) {
             // The second name lies in a folder that is not watched. A watch on a folder reports
             // writes made through the folder's own names, so writing through the alias is not
             // heard in m5.
             fs::create_hard_link(file, aside / "alias.mp4");
             append(aside / "alias.mp4", "grown");
         }},
        {"written through a shared mapping",
         [](const fs::path& file, const fs::path&, Mapping& mapping) {
             // Its descriptor closed before the last look: the mapping alone
             // writes, and says nothing.
             const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             mapping.at = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             ::close(fd);
             ASSERT_NE(mapping.at, MAP_FAILED);
         },
         [](const fs::path&, const fs::path&, Mapping& mapping) {
             // Writes exactly the 10 bytes the file has, so its size stays and only its
             // modification time can give the change away. The msync makes sure that time is
             // brought up to date before the fresh scan reads it.
             std::memcpy(mapping.at, "rewritten!", 10);
             ASSERT_EQ(::msync(mapping.at, 10, MS_SYNC), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock(false);
        const ScopedClock use_clock(clock);
        TempDir dir;
        const fs::path watch = dir / "Zoom";
        for (int i = 0; i < kFolders; ++i) {
            make_file(watch / ("m" + std::to_string(i)) / "video.mp4", 10, 1'600'000'000 + i);
        }
        fs::create_directories(dir / "aside");
        const fs::path file = watch / "m5" / "video.mp4";
        Mapping mapping;
        RecordingsMemory memory(std::chrono::hours(1));
        (void)memory.scan(watch);
        c.ready(file, dir / "aside", mapping);
        // An ASSERT inside the ready function only leaves that function, so its failure has to be
        // checked for here.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        (void)memory.scan(watch);
        ASSERT_EQ(memory.looked_last_scan(), 0u);

        c.change(file, dir / "aside", mapping);
        // Taken once after the change; nothing else alters the tree, so it stays the right answer
        // for all the scans that follow.
        const auto fresh = facts(scan_zoom_recordings(watch));
        bool seen = false;
        std::size_t most_looked = 0;
        // Six scans, ten seconds apart by the manual clock, make up the minute: 12 folders over 6
        // scans are 2 looks each.
        for (std::uint64_t ms = kScanMs; ms <= 60'000; ms += kScanMs) {
            clock.advance(kScanMs);
            // The scan stands before "|| seen" on purpose: the other way round, the loop would
            // stop scanning once the change was found, and the looks of the later scans would go
            // uncounted.
            seen = facts(memory.scan(watch)) == fresh || seen;
            most_looked = std::max(most_looked, memory.looked_last_scan());
        }
        EXPECT_TRUE(seen);
        // Two of the twelve each ten seconds, one more once a file is known
        // to have another name.
        EXPECT_LE(most_looked, 3u);
        // No time has passed since the last scan of the loop, so this checks that the answer found
        // is also kept.
        EXPECT_EQ(facts(memory.scan(watch)), fresh);
    }
}

// A file system mounted over a meeting folder says nothing to the folder's
// watch: the regular look finds what the mount holds and watches it from
// then on. Runs in a mount namespace of its own thread, so nothing else sees
// the mount.
TEST(RecordingsMemory, AFolderMountedOverIsFoundWithinAMinuteAndWatchedFromThenOn) {
    ManualClock clock(false);
    const ScopedClock use_clock(clock);
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    for (int i = 0; i < 6; ++i) {
        make_file(watch / ("m" + std::to_string(i)) / "video.mp4", 10, 1'600'000'000 + i);
    }
    const fs::path meeting = watch / "m3";
    // Written by the thread and read only after join, so it needs no lock.
    int refused = 0;
    // Unsharing the mount namespace affects only the calling thread. The tree is then made private
    // from the root down, as a shared mount would pass the new mount on to the namespace it came
    // from.
    std::thread([&] {
        // The mounts below go with this thread's namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // Kept at once, since later calls may change errno; the skip message needs it.
            refused = errno;
            return;
        }
        RecordingsMemory memory(std::chrono::hours(1));
        (void)memory.scan(watch);
        ASSERT_EQ(::mount("qv-test", meeting.c_str(), "tmpfs", 0, "size=1m"), 0);
        make_file(meeting / "mounted.mp4", 20, 1'600'000'009);
        // Taken after the mount, so m3 now answers with mounted.mp4; its own video.mp4 lies hidden
        // underneath.
        const auto fresh = facts(scan_zoom_recordings(watch));
        bool seen = false;
        // Six steps of ten seconds give the regular looks one full minute to reach each of the six
        // folders. The loop ends as soon as the mounted file is found.
        for (int scan = 0; scan < 6 && !seen; ++scan) {
            clock.advance(10'000);
            seen = facts(memory.scan(watch)) == fresh;
        }
        EXPECT_TRUE(seen);
        // The clock does not move between the last scan and the next, so the growth must be seen
        // without waiting for another regular look.
        append(meeting / "mounted.mp4", "more");
        EXPECT_EQ(facts(memory.scan(watch)), facts(scan_zoom_recordings(watch)));
        ::umount2(meeting.c_str(), MNT_DETACH);
    }).join();
    // Creating the namespace can be forbidden, for instance to an ordinary user; the test then
    // counts as skipped, not as failed.
    if (refused != 0) {
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(refused);
    }
}

// The same memory is led from a missing folder to a real one, back to missing and on to another
// path. What it remembers of one state must not leak into the next.
TEST(RecordingsMemory, ReportsTheWatchFolderAsAFreshScanDoes) {
    TempDir dir;
    RecordingsMemory memory(kMargin);
    EXPECT_EQ(memory.scan(dir / "missing").failure, FolderFailure::NotFound);
    make_file(dir / "Zoom" / "m1" / "r.mp4", 3);
    EXPECT_EQ(facts(memory.scan(dir / "Zoom")), facts(scan_zoom_recordings(dir / "Zoom")));
    // The contents live on under another name, so only the path itself tells that the watch folder
    // is gone.
    fs::rename(dir / "Zoom", dir / "Gone");
    EXPECT_EQ(memory.scan(dir / "Zoom").failure, FolderFailure::NotFound);
    make_file(dir / "Other" / "m9" / "r.mp4", 4);
    EXPECT_EQ(facts(memory.scan(dir / "Other")), facts(scan_zoom_recordings(dir / "Other")));
}

// Unlike the search for recordings, this one takes upper-case endings and links to files. Hidden
// files, other endings and a bare "mp4" without a dot are left out.
TEST(ScanMediaFiles, KeepsAudioAndVideoFilesOnly) {
    TempDir dir;
    for (const char* name :
         {"Lecture.MOV", "talk.wav", "a.m4a", ".hidden.mp4", "notes.txt", "clip.mpeg", "mp4"}) {
        make_file(dir / name, 3);
    }
    // Carries a media ending but is a folder, so it must not appear in the answer.
    fs::create_directories(dir / "x.mp4");
    // The target is not expected under its own path: subfolders are not searched, and the file
    // shows up only as linked.mp4.
    make_file(dir / "outside" / "target.mp4", 3);
    fs::create_symlink(dir / "outside" / "target.mp4", dir / "linked.mp4");
    fs::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");

    auto found = scan_media_files(dir.path());
    // Sorting makes the comparison independent of the listing order. Upper-case letters sort
    // before lower-case ones, which puts Lecture.MOV first.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{dir / "Lecture.MOV", dir / "a.m4a", dir / "linked.mp4",
                                            dir / "talk.wav"}));
}

TEST(DefaultZoomFolder, LiesInTheHomeDocuments) {
    // Fixes HOME for this test, so the result does not depend on who runs it; only the path is
    // compared.
    ScopedEnv home("HOME", "/home/teacher");
    EXPECT_EQ(default_zoom_folder(), fs::path("/home/teacher/Documents/Zoom"));
}

}  // namespace
}  // namespace qv

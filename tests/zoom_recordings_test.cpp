#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "fakes/test_support.h"
#include "zoom/recordings.h"
#include "zoom/zoom_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

void set_mtime(const fs::path& path, std::int64_t secs, bool follow = true) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
}

void make_file(const fs::path& path, std::size_t bytes, std::int64_t mtime = 1'700'000'000) {
    fs::create_directories(path.parent_path());
    write_file(path, std::string(bytes, 'v'));
    set_mtime(path, mtime);
}

// The names of a folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::vector<std::string> names_of(const std::vector<ZoomRecording>& recordings) {
    std::vector<std::string> names;
    for (const auto& r : recordings) {
        names.push_back(r.folder.filename().string() + "/" + r.file.filename().string());
    }
    return names;
}

TEST(ScanZoomRecordings, FindsTheFinishedRecordingOfEachFolder) {
    TempDir dir;
    const fs::path watch = dir / "Zoom";
    // Largest .mp4 wins; other media do not count.
    make_file(watch / "Algebra" / "video1.mp4", 10, 1'700'000'300);
    make_file(watch / "Algebra" / "audio_only.m4a", 500);
    make_file(watch / "Algebra" / "recording.mp4", 200, 1'700'000'400);
    // Equal sizes: the one listed first.
    make_file(watch / "Equal" / "a.mp4", 50, 1'700'000'100);
    make_file(watch / "Equal" / "b.mp4", 50, 1'700'000'100);
    // A conversion marker drops the folder, whatever else it holds.
    make_file(watch / "Unconverted" / "double_click_to_convert_01.zoom", 3);
    make_file(watch / "Unconverted" / "big.mp4", 900);
    // Nothing here qualifies: empty, hidden, upper case, a link, a folder.
    make_file(watch / "Ignored" / "empty.mp4", 0);
    make_file(watch / "Ignored" / ".partial.mp4", 70);
    make_file(watch / "Ignored" / "clip.MP4", 70);
    make_file(dir / "elsewhere.mp4", 80);
    fs::create_symlink(dir / "elsewhere.mp4", watch / "Ignored" / "link.mp4");
    fs::create_directories(watch / "Ignored" / "folder.mp4");
    // Plain files in the watch folder itself are not recordings.
    make_file(watch / "loose.mp4", 90);
    // Hidden folders count; a link to a folder is scanned like one; a folder
    // name that is not UTF-8 still gives a key.
    make_file(watch / ".hidden" / "h.mp4", 20, 1'700'000'500);
    make_file(dir / "linked-target" / "l.mp4", 30, 1'700'000'200);
    fs::create_symlink(dir / "linked-target", watch / "Linked");
    make_file(watch / "Caf\xe9" / "c.mp4", 40, 1'600'000'000);

    const ZoomListing listing = scan_zoom_recordings(watch);
    ASSERT_FALSE(listing.failure);
    const auto equal = listing_order(watch / "Equal");
    const std::string equal_first = std::find(equal.begin(), equal.end(), "a.mp4") <
                                            std::find(equal.begin(), equal.end(), "b.mp4")
                                        ? "a.mp4"
                                        : "b.mp4";
    // Oldest first.
    EXPECT_EQ(names_of(listing.recordings),
              (std::vector<std::string>{"Caf\xe9/c.mp4", "Equal/" + equal_first, "Linked/l.mp4",
                                        "Algebra/recording.mp4", ".hidden/h.mp4"}));
    const ZoomRecording& algebra = listing.recordings[3];
    EXPECT_EQ(algebra.folder, watch / "Algebra");
    EXPECT_EQ(algebra.size, 200u);
    EXPECT_EQ(unix_secs(algebra.modified), 1'700'000'400u);
    EXPECT_EQ(path_text(listing.recordings[0].folder), path_text(watch) + "/Caf\xef\xbf\xbd");
}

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
    EXPECT_TRUE(scan_unconverted_recordings(dir / "missing").empty());
    make_file(dir / "plain", 5);
    EXPECT_EQ(scan_zoom_recordings(dir / "plain").failure, FolderFailure::Other);
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::none);
        EXPECT_EQ(scan_zoom_recordings(dir / "locked").failure, FolderFailure::PermissionDenied);
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
}

TEST(ScanUnconvertedRecordings, ListsTheFirstMarkerOfEachFolder) {
    TempDir dir;
    make_file(dir / "A" / "double_click_to_convert_01.zoom", 3, 1'700'000'123);
    make_file(dir / "A" / "video.mp4", 10);
    fs::create_directories(dir / "B" / "double_click_to_convert");  // a folder marker counts
    set_mtime(dir / "B" / "double_click_to_convert", 1'700'000'456);
    make_file(dir / "C" / "double_click_to_conver", 3);  // one letter short
    make_file(dir / "double_click_to_convert_loose", 3);
    fs::create_directories(dir / "D");
    fs::create_symlink(dir / "nowhere", dir / "D" / "double_click_to_convert_02.zoom");

    auto found = scan_unconverted_recordings(dir.path());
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
    EXPECT_EQ(fresh[0], (RecentRecording{"Algebra", path_text(recordings[0].file), 1'700'000'001,
                                         10, std::nullopt}));
}

TEST(ScanMediaFiles, KeepsAudioAndVideoFilesOnly) {
    TempDir dir;
    for (const char* name :
         {"Lecture.MOV", "talk.wav", "a.m4a", ".hidden.mp4", "notes.txt", "clip.mpeg", "mp4"}) {
        make_file(dir / name, 3);
    }
    fs::create_directories(dir / "x.mp4");
    make_file(dir / "outside" / "target.mp4", 3);
    fs::create_symlink(dir / "outside" / "target.mp4", dir / "linked.mp4");
    fs::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");

    auto found = scan_media_files(dir.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{dir / "Lecture.MOV", dir / "a.m4a", dir / "linked.mp4",
                                            dir / "talk.wav"}));
}

TEST(DefaultZoomFolder, LiesInTheHomeDocuments) {
    ScopedEnv home("HOME", "/home/teacher");
    EXPECT_EQ(default_zoom_folder(), fs::path("/home/teacher/Documents/Zoom"));
}

}  // namespace
}  // namespace qv

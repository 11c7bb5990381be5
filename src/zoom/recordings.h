// The recordings Zoom keeps in the watch folder: one first-level folder per
// meeting, holding its .mp4 files, or a "double_click_to_convert" entry while
// Zoom has not converted it yet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zoom/file_status.h"
#include "zoom/folder_changes.h"

namespace qv {

struct ZoomRecording {
    std::filesystem::path folder;  // its path text is the upload key
    std::filesystem::path file;    // the largest .mp4 in the folder
    WallTime modified;             // the file's; 1970 when unreadable
    std::uint64_t size = 0;        // never 0
};

struct UnconvertedRecording {
    std::filesystem::path folder;
    std::filesystem::path marker;
    WallTime modified;  // the marker's; 1970 when unreadable
};

struct RecentRecording {
    std::string title;
    std::string path;
    std::uint64_t when = 0;  // Unix seconds, 0 before 1970
    std::uint64_t bytes = 0;
    std::optional<double> duration_s;

    bool operator==(const RecentRecording&) const = default;
};

// Why the watch folder itself could not be listed.
enum class FolderFailure { NotFound, PermissionDenied, Other };

struct ZoomListing {
    std::vector<ZoomRecording> recordings;          // oldest first
    std::vector<UnconvertedRecording> unconverted;  // in listing order
    std::optional<FolderFailure> failure;
};

// The finished recordings of the watch folder, oldest first (ties keep the
// listing order). Only a failure to list the watch folder itself is
// reported; anything unreadable below it just leaves that entry out.
ZoomListing scan_zoom_recordings(const std::filesystem::path& folder);

// Recordings still waiting for Zoom's conversion, in listing order. Never
// fails: what cannot be read gives fewer items.
std::vector<UnconvertedRecording> scan_unconverted_recordings(const std::filesystem::path& folder);

// What one scan of the watch folder keeps for the next, so that a folder
// that has not changed since it was listed is not listed again. Answers
// exactly what scan_zoom_recordings would; not shared between threads.
class RecordingsMemory {
  public:
    // `granularity`: how far a folder's times may lag the moment of a change
    // to it; nothing for the file system's own (none reused on a network
    // file system, whose times come from another clock).
    //
    // Where the kernel can tell which folders changed (local file systems),
    // a watched folder nothing happened to since its last look is not
    // looked at again; `watch` off, or no watch to be had, and it is. What
    // no watch hears of (a write through a name the file got elsewhere, or
    // through a shared mapping; a file system mounted over a folder) is
    // caught by a look at every folder at least once a minute, a few
    // folders each scan.
    struct Watching {
        bool watch = true;
        std::optional<std::size_t> max_watches;  // as if the system had no more
    };
    explicit RecordingsMemory(std::optional<std::chrono::nanoseconds> granularity = std::nullopt);
    RecordingsMemory(std::optional<std::chrono::nanoseconds> granularity, Watching watching);

    // One recording of a scan, with its upload key.
    struct Kept {
        const std::string* key;
        const ZoomRecording* recording;
    };
    // A scan's answer as pointers into the memory, valid until the next scan.
    struct KeptListing {
        std::vector<Kept> recordings;                          // oldest first
        std::vector<const UnconvertedRecording*> unconverted;  // in listing order
        std::optional<FolderFailure> failure;
    };

    // As scan_zoom_recordings, without copying what was kept. A folder
    // whose key `settled` names (a done recording) keeps its last answer
    // while the folder itself is unchanged: its files are not looked at, a
    // new entry still is.
    const KeptListing& scan_kept(const std::filesystem::path& folder,
                                 const std::function<bool(const std::string& key)>& settled = {});

    // The same, copied out.
    ZoomListing scan(const std::filesystem::path& folder,
                     const std::function<bool(const std::string& key)>& settled = {});

    // Folders listed afresh by the last scan, the watch folder among them.
    std::size_t listed_last_scan() const { return listed_; }
    // First-level folders the last scan looked at (the rest were watched and
    // unchanged).
    std::size_t looked_last_scan() const { return looked_; }
    // Why folders are looked at that could be watched, once.
    std::optional<std::string> take_note() { return changes_.take_note(); }

  private:
    // What says a folder is the one listed before, unchanged.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        timespec modified{};
        timespec changed{};
    };
    struct Names {
        bool listed = false;
        Stamp stamp;
        timespec listed_at{};
        std::vector<std::string> names;
    };
    struct Folder {
        Names names;  // only the .mp4 files and the first marker, in order
        bool has_marker = false;
        std::filesystem::path path;
        std::string key;
        bool answered = false;  // the answer below is that of `names`
        std::optional<ZoomRecording> recording;
        std::optional<UnconvertedRecording> unconverted;
        int wd = -1;            // its watch
        dev_t watched_dev = 0;  // the folder the watch is on
        ino_t watched_ino = 0;
        std::uint64_t looked_ms = 0;  // its last look, by the monotonic clock
        bool refused = false;         // no watch taken (not a folder) until it changes
        bool dirty = true;            // an event since its last look
        bool trusted = false;         // no file of it has another name elsewhere
        bool stale_files = false;     // settled: files left unread after a change
    };

    bool reusable(const Names& names, const Stamp& now) const;
    void forget_all();
    void restart_watches();
    // How many quiet folders this scan looks at, so that each is looked at
    // within the minute.
    std::size_t regular_looks(std::uint64_t now_ms, std::size_t folders);
    void drop_watch(Folder& entry);
    void take_events();

    std::optional<std::chrono::nanoseconds> fixed_granularity_;
    std::optional<std::chrono::nanoseconds> granularity_;
    std::filesystem::path folder_;
    Names top_;
    std::unordered_map<std::string, Folder> folders_;
    timespec last_scan_{};
    std::size_t listed_ = 0;
    std::size_t looked_ = 0;
    Watching watching_;
    FolderChanges changes_;
    bool watched_now_ = false;  // this scan trusts the watches
    int top_wd_ = -1;
    dev_t top_dev_ = 0;
    ino_t top_ino_ = 0;
    bool top_dirty_ = true;
    std::uint64_t top_looked_ms_ = 0;
    std::optional<std::uint64_t> last_scan_ms_;
    std::uint64_t look_credit_ = 0;  // folder-milliseconds towards the next regular look
    std::size_t look_cursor_ = 0;    // where in the listing the regular looks go on
    std::unordered_map<int, std::string> watched_;  // watch → folder name
    KeptListing kept_;
    std::string relative_;  // "folder/file", reused between file reads
};

// The recordings, in order, less those whose folder text or else file text is
// a known key; each with its title and measured duration.
std::vector<RecentRecording> filter_new_recordings(const std::vector<ZoomRecording>& recordings,
                                                   const std::set<std::string>& known_keys);

// Whether a file name is Zoom's mark of a recording not yet converted.
bool is_convert_marker(const std::string& name);

}  // namespace qv

#include "zoom/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/owned_fd.h"
#include "base/text.h"
#include "zoom/mp4.h"
#include "zoom/recording_title.h"
#include "zoom/upload_key.h"

namespace qv {
namespace {

constexpr std::string_view kConvertMarker = "double_click_to_convert";

// The names in an opened folder; takes the descriptor. A read error midway
// ends the list with what was read; 0 or the errno of a failed open.
int read_names(int fd, std::vector<std::string>& names) {
    // The open runs as an argument of this call, so errno still holds its failure.
    if (fd < 0) {
        return errno;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        // fdopendir has not taken the descriptor when it fails, so it is closed here; errno is
        // saved first because close may change it.
        const int error = errno;
        ::close(fd);
        return error;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return 0;
}

struct Listing {
    std::vector<std::string> names;  // raw bytes, in the order the system lists them
    int error = 0;                   // errno of a failed open
};

// One level of a folder (links followed). A read error midway ends the list
// with what was read.
Listing list_folder(const std::filesystem::path& folder) {
    Listing listing;
    listing.error =
        read_names(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), listing.names);
    return listing;
}

struct Best {
    std::filesystem::path file;
    WallTime modified;
    std::uint64_t size = 0;
};

// The recording in one first-level folder, or nothing when it has no
// qualifying .mp4 or holds a conversion marker (then noted in `unconverted`).
std::optional<ZoomRecording> recording_in(const std::filesystem::path& sub,
                                          std::vector<UnconvertedRecording>& unconverted) {
    const auto status = file_status(sub);
    if (!status || !status->directory) {
        return std::nullopt;
    }
    const Listing listing = list_folder(sub);
    if (listing.error != 0) {
        return std::nullopt;
    }
    std::optional<Best> best;
    for (const std::string& raw : listing.names) {
        const std::string name = lossy_utf8(raw);
        // A marker ends the search with no recording, even when an .mp4 was listed before it.
        if (name.starts_with(kConvertMarker)) {
            const std::filesystem::path marker = sub / raw;
            const auto own = own_file_status(marker);
            unconverted.push_back(
                UnconvertedRecording{sub, marker, own ? own->modified : WallTime{}});
            return std::nullopt;
        }
        if (name.starts_with('.') || !name.ends_with(".mp4")) {
            continue;
        }
        const std::filesystem::path file = sub / raw;
        // The status is that of the entry itself, so a link to a recording is not regular and is
        // passed over.
        const auto own = own_file_status(file);
        if (!own || !own->regular || own->size == 0) {
            continue;
        }
        // Only a larger file replaces the best: of sizes 5, 9 and 9, the first 9 listed is kept.
        if (!best || own->size > best->size) {
            best = Best{file, own->modified, own->size};
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return ZoomRecording{sub, best->file, best->modified, best->size};
}

FolderFailure failure_of(int error) {
    switch (error) {
        case ENOENT:
            return FolderFailure::NotFound;
        case EACCES:
        case EPERM:
            return FolderFailure::PermissionDenied;
        default:
            return FolderFailure::Other;
    }
}

using std::chrono::nanoseconds;

// Local file systems stamp a change with a coarse clock (a scheduler tick),
// FAT in steps of two seconds: a folder whose times are older than its
// listing by more than this cannot have changed unseen since.
constexpr nanoseconds kLocalGranularity = std::chrono::seconds(2);

// However quiet its watch, a folder is looked at within this long.
constexpr std::uint64_t kRegularLookMs = 60'000;

timespec wall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

nanoseconds as_duration(const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
}

// Looked at less than the regular look's period before `now_ms`.
bool looked_lately(std::uint64_t looked_ms, std::uint64_t now_ms) {
    return now_ms < looked_ms || now_ms - looked_ms < kRegularLookMs;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Network file systems take their times from the server's clock, which may
// lag ours by any amount: their listings are never reused.
std::optional<nanoseconds> granularity_of(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        // A file system that cannot be told is treated like a network one: nothing is reused.
        return std::nullopt;
    }
    // The type of f_type differs between platforms; cut to 32 unsigned bits, a value such as
    // 0xFF534D42 matches even where it was held as a negative number.
    switch (static_cast<std::uint32_t>(info.f_type)) {
        case 0x6969u:      // NFS
        case 0x517Bu:      // SMB
        case 0xFF534D42u:  // CIFS
        case 0xFE534D42u:  // SMB2
        case 0x65735546u:  // FUSE
        case 0x01021997u:  // 9P
        case 0x5346414Fu:  // AFS
        case 0x00C36400u:  // Ceph
        case 0x73757245u:  // Coda
        case 0x564Cu:      // NCP
            return std::nullopt;
        default:
            return kLocalGranularity;
    }
}

}  // namespace

RecordingsMemory::RecordingsMemory(std::optional<nanoseconds> granularity)
    : RecordingsMemory(granularity, Watching{}) {}

RecordingsMemory::RecordingsMemory(std::optional<nanoseconds> granularity, Watching watching)
    : fixed_granularity_(granularity), watching_(watching), changes_(watching.max_watches) {}

// Whether a kept listing still stands for the folder as it is stamped now. It must be the same
// inode with the same times, and both times must lie clearly before the listing, or a later change
// could have left the same stamp. With a granularity of 2 s and a listing at 100 s, a time of 97 s
// passes (99 < 100) and one of 98 s does not (100 < 100 is false).
bool RecordingsMemory::reusable(const Names& names, const Stamp& now) const {
    if (!names.listed || !granularity_ || names.stamp.dev != now.dev ||
        names.stamp.ino != now.ino || !same_time(names.stamp.modified, now.modified) ||
        !same_time(names.stamp.changed, now.changed)) {
        return false;
    }
    const nanoseconds listed_at = as_duration(names.listed_at);
    return as_duration(now.modified) + *granularity_ < listed_at &&
           as_duration(now.changed) + *granularity_ < listed_at;
}

// Everything goes together because closing the queue voids its watch numbers. A new queue hands
// out numbers afresh, so an old one left in watched_ or in an entry could be taken for another
// folder. folder_ and last_scan_ stay, as the caller sets them.
void RecordingsMemory::forget_all() {
    top_ = Names{};
    folders_.clear();
    changes_.reset();
    watched_.clear();
    top_wd_ = -1;
    top_dirty_ = true;
}

void RecordingsMemory::restart_watches() {
    // Lost events may have been the word that a watch died with its folder
    // (the folder replaced by another of its name, which may even have been
    // given the old one's inode number): every watch is taken afresh, on a
    // new queue, since removing them one by one would queue as many events
    // again. The listings stay: their stamps still tell.
    changes_.reset();
    watched_.clear();
    top_wd_ = -1;
    top_dirty_ = true;
    for (auto& [name, entry] : folders_) {
        entry.wd = -1;
        entry.dirty = true;
        entry.refused = false;
    }
}

std::size_t RecordingsMemory::regular_looks(std::uint64_t now_ms, std::size_t folders) {
    const std::optional<std::uint64_t> last = last_scan_ms_;
    last_scan_ms_ = now_ms;
    if (!last || folders == 0) {
        return 0;
    }
    // Each folder once per minute, a share of them each scan: never all at once.
    const std::uint64_t elapsed = std::min(now_ms >= *last ? now_ms - *last : 0, kRegularLookMs);
    look_credit_ = std::min(look_credit_ + folders * elapsed, folders * kRegularLookMs);
    const std::uint64_t looks = look_credit_ / kRegularLookMs;
    look_credit_ -= looks * kRegularLookMs;
    return static_cast<std::size_t>(looks);
}

// Clears both sides of the link between an entry and its watch. Events still queued under the old
// number then find nothing in watched_ and are ignored by take_events().
void RecordingsMemory::drop_watch(Folder& entry) {
    if (entry.wd >= 0) {
        changes_.unwatch(entry.wd);
        watched_.erase(entry.wd);
        entry.wd = -1;
    }
}

void RecordingsMemory::take_events() {
    bool top_lost = false;
    const auto mark = [this](const std::string_view name) {
        const auto it = folders_.find(std::string(name));
        if (it != folders_.end()) {
            // The name may now be another folder: its watch is taken again
            // before the next look.
            drop_watch(it->second);
            it->second.dirty = true;
            it->second.refused = false;
        }
    };
    const bool complete = changes_.drain([&](int wd, std::string_view name, std::uint32_t mask) {
        if (wd == top_wd_) {
            if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
                top_lost = true;
            }
            top_dirty_ = true;
            if (!name.empty()) {
                mark(name);
            }
            return;
        }
        const auto it = watched_.find(wd);
        if (it == watched_.end()) {
            return;
        }
        const auto folder = folders_.find(it->second);
        if (folder == folders_.end()) {
            watched_.erase(it);
            return;
        }
        folder->second.dirty = true;
        if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // Gone from under its name.
            if ((mask & IN_IGNORED) == 0) {
                changes_.unwatch(wd);
            }
            watched_.erase(it);
            folder->second.wd = -1;
        }
    });
    if (top_lost) {
        // The watch folder itself went: start over.
        forget_all();
    } else if (!complete) {
        restart_watches();
    }
}

// Copies what scan_kept() points at, so this listing outlives the next scan.
ZoomListing RecordingsMemory::scan(const std::filesystem::path& folder,
                                   const std::function<bool(const std::string& key)>& settled) {
    const KeptListing& kept = scan_kept(folder, settled);
    ZoomListing result;
    result.failure = kept.failure;
    for (const Kept& item : kept.recordings) {
        result.recordings.push_back(*item.recording);
    }
    for (const UnconvertedRecording* item : kept.unconverted) {
        result.unconverted.push_back(*item);
    }
    return result;
}

const RecordingsMemory::KeptListing& RecordingsMemory::scan_kept(
    const std::filesystem::path& folder,
    const std::function<bool(const std::string& key)>& settled) {
    listed_ = 0;
    looked_ = 0;
    KeptListing& result = kept_;
    result.recordings.clear();
    result.unconverted.clear();
    result.failure.reset();
    const timespec now = wall_clock_now();
    const std::uint64_t now_ms = process_clock().mono_ms();
    // A clock set back could make a later change look older than a listing.
    if (folder != folder_ || as_duration(now) < as_duration(last_scan_)) {
        forget_all();
        folder_ = folder;
    }
    last_scan_ = now;
    const OwnedFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        result.failure = failure_of(errno);
        forget_all();
        return result;
    }
    granularity_ = fixed_granularity_ ? fixed_granularity_ : granularity_of(top.get());
    // Nothing of a network file system is reused, watched or not: the kernel
    // does not hear of changes made by another computer.
    const bool watching = watching_.watch && granularity_.has_value();
    if (!watching && top_wd_ >= 0) {
        forget_all();
    }
    if (watching) {
        take_events();
    }
    const auto stamp_of = [](const struct stat& status) {
        return Stamp{status.st_dev, status.st_ino, status.st_mtim, status.st_ctim};
    };
    bool watched_afresh = false;
    if (watching && top_wd_ < 0 && !changes_.exhausted()) {
        // Watched before it is listed: a change in between is heard of.
        top_wd_ = changes_.watch(folder.c_str(), FolderChanges::Kind::Top);
        top_dirty_ = true;
        watched_afresh = top_wd_ >= 0;
    }
    struct stat status {};
    const bool stamped = ::fstat(top.get(), &status) == 0;
    if (watched_afresh && stamped) {
        top_dev_ = status.st_dev;
        top_ino_ = status.st_ino;
    }
    // The path may now name another folder (a link retargeted, a parent
    // renamed) without a word on the watch.
    if (top_wd_ >= 0 && (!stamped || status.st_dev != top_dev_ || status.st_ino != top_ino_)) {
        forget_all();
        top_wd_ =
            changes_.exhausted() ? -1 : changes_.watch(folder.c_str(), FolderChanges::Kind::Top);
        if (top_wd_ >= 0) {
            top_dev_ = status.st_dev;
            top_ino_ = status.st_ino;
        }
    }
    watched_now_ = watching && top_wd_ >= 0;
    const bool top_quiet =
        watched_now_ && !top_dirty_ && top_.listed && looked_lately(top_looked_ms_, now_ms);
    top_dirty_ = false;
    if (!top_quiet) {
        top_looked_ms_ = now_ms;
    }
    if (!stamped || !(top_quiet || reusable(top_, stamp_of(status)))) {
        ++listed_;
        Names fresh;
        fresh.listed = stamped;
        fresh.stamp = stamp_of(status);
        fresh.listed_at = now;
        if (const int error = read_names(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0), fresh.names)) {
            result.failure = failure_of(error);
            forget_all();
            return result;
        }
        top_ = std::move(fresh);
        std::unordered_map<std::string, Folder> kept;
        kept.reserve(top_.names.size());
        for (const std::string& name : top_.names) {
            if (auto node = folders_.extract(name)) {
                kept.insert(std::move(node));
            }
        }
        for (auto& [name, gone] : folders_) {
            drop_watch(gone);
        }
        folders_.swap(kept);
    }
    const std::size_t count = top_.names.size();
    const std::size_t looks = regular_looks(now_ms, count);
    const std::size_t cursor = count > 0 ? look_cursor_ % count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = top_.names[i];
        const bool regular_look = (i + count - cursor) % count < looks;
        const auto known = folders_.find(name);
        if (watched_now_ && known != folders_.end() && !regular_look) {
            const Folder& quiet = known->second;
            if (quiet.wd >= 0 && !quiet.dirty && quiet.answered && quiet.trusted &&
                looked_lately(quiet.looked_ms, now_ms) &&
                (!quiet.stale_files || (settled && settled(quiet.key)))) {
                // Watched, and nothing happened to it since its last look.
                if (quiet.unconverted) {
                    result.unconverted.push_back(&*quiet.unconverted);
                }
                if (quiet.recording) {
                    result.recordings.push_back(Kept{&quiet.key, &*quiet.recording});
                }
                continue;
            }
        }
        Folder& entry = known != folders_.end() ? known->second : folders_[name];
        if (entry.path.empty()) {
            entry.path = folder / name;
            entry.key = upload_key(entry.path);
        }
        ++looked_;
        entry.looked_ms = now_ms;
        struct stat sub {};
        const auto stat_folder = [&] {
            return ::fstatat(top.get(), name.c_str(), &sub, 0) == 0 && S_ISDIR(sub.st_mode);
        };
        bool is_folder = stat_folder();
        if (entry.wd >= 0 &&
            (!is_folder || sub.st_dev != entry.watched_dev || sub.st_ino != entry.watched_ino)) {
            // Another folder under its name (one mounted over it, say), and
            // not a word on the watch.
            drop_watch(entry);
            entry.refused = false;
        }
        if (watched_now_ && entry.wd < 0 && !entry.refused && !changes_.exhausted()) {
            entry.wd = changes_.watch(entry.path.c_str(), FolderChanges::Kind::Meeting);
            if (entry.wd >= 0 && !watched_.emplace(entry.wd, name).second) {
                // The same folder under another name: its events go to the
                // first, this one is looked at each scan.
                entry.wd = -1;
            }
            entry.refused = entry.wd < 0;
            if (entry.wd >= 0) {
                // Looked at after the watch is taken: a change in between is
                // heard of.
                is_folder = stat_folder();
                entry.watched_dev = sub.st_dev;
                entry.watched_ino = sub.st_ino;
            }
        }
        entry.dirty = false;
        if (!is_folder) {
            entry.answered = false;
            entry.names = Names{};
            entry.recording.reset();
            entry.unconverted.reset();
            continue;
        }
        const Stamp stamp = stamp_of(sub);
        if (!reusable(entry.names, stamp)) {
            ++listed_;
            entry.answered = false;
            entry.has_marker = false;
            entry.names = Names{};
            std::vector<std::string> names;
            if (read_names(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                           names) != 0) {
                entry.recording.reset();
                entry.unconverted.reset();
                continue;
            }
            entry.names = Names{true, stamp, now, {}};
            for (std::string& raw : names) {
                const std::string text = lossy_utf8(raw);
                if (text.starts_with(kConvertMarker)) {
                    // The first marker decides; nothing else in the folder counts.
                    entry.names.names.assign(1, std::move(raw));
                    entry.has_marker = true;
                    break;
                }
                if (!text.starts_with('.') && text.ends_with(".mp4")) {
                    entry.names.names.push_back(std::move(raw));
                }
            }
        }
        const bool files_settled = entry.answered && settled && settled(entry.key);
        entry.stale_files = files_settled;
        if (!files_settled) {
            // Files change in place without touching their folder: each is
            // looked at again.
            entry.recording.reset();
            entry.unconverted.reset();
            const auto relative = [this, &name](const std::string& file_name) {
                relative_.assign(name);
                relative_ += '/';
                relative_ += file_name;
                return relative_.c_str();
            };
            struct stat file {};
            bool trusted = true;
            const auto modified_of = [](const struct stat& s) {
                return WallTime(
                    std::chrono::duration_cast<WallTime::duration>(as_duration(s.st_mtim)));
            };
            if (entry.has_marker) {
                const std::string& marker = entry.names.names.front();
                const bool found =
                    ::fstatat(top.get(), relative(marker), &file, AT_SYMLINK_NOFOLLOW) == 0;
                trusted = !found || file.st_nlink <= 1;
                entry.unconverted = UnconvertedRecording{entry.path, entry.path / marker,
                                                         found ? modified_of(file) : WallTime{}};
            } else {
                const std::string* best = nullptr;
                std::uint64_t best_size = 0;
                WallTime best_modified;
                for (const std::string& raw : entry.names.names) {
                    if (::fstatat(top.get(), relative(raw), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISREG(file.st_mode)) {
                        continue;
                    }
                    // Written under another name in another folder, it
                    // changes without a word on this folder's watch.
                    if (file.st_nlink > 1) {
                        trusted = false;
                    }
                    if (file.st_size <= 0) {
                        continue;
                    }
                    const auto size = static_cast<std::uint64_t>(file.st_size);
                    if (best == nullptr || size > best_size) {
                        best = &raw;
                        best_size = size;
                        best_modified = modified_of(file);
                    }
                }
                if (best != nullptr) {
                    entry.recording =
                        ZoomRecording{entry.path, entry.path / *best, best_modified, best_size};
                }
            }
            entry.answered = true;
            entry.trusted = trusted;
        }
        if (entry.unconverted) {
            result.unconverted.push_back(&*entry.unconverted);
        }
        if (entry.recording) {
            result.recordings.push_back(Kept{&entry.key, &*entry.recording});
        }
    }
    if (count > 0) {
        look_cursor_ = (cursor + looks) % count;
    }
    std::stable_sort(
        result.recordings.begin(), result.recordings.end(),
        [](const Kept& a, const Kept& b) { return a.recording->modified < b.recording->modified; });
    return result;
}

// Goes through the same conversion as the scans, so a name that is not valid UTF-8 is judged alike
// in both.
bool is_convert_marker(const std::string& name) {
    return lossy_utf8(name).starts_with(kConvertMarker);
}

// Keeps nothing between calls. Only a failure to open the top folder is reported; a subfolder that
// cannot be read is left out.
ZoomListing scan_zoom_recordings(const std::filesystem::path& folder) {
    ZoomListing result;
    const Listing listing = list_folder(folder);
    if (listing.error != 0) {
        result.failure = failure_of(listing.error);
        return result;
    }
    for (const std::string& name : listing.names) {
        if (auto recording = recording_in(folder / name, result.unconverted)) {
            result.recordings.push_back(std::move(*recording));
        }
    }
    std::stable_sort(
        result.recordings.begin(), result.recordings.end(),
        [](const ZoomRecording& a, const ZoomRecording& b) { return a.modified < b.modified; });
    return result;
}

// Runs the full scan and passes on only the markers, so a folder that cannot be opened gives an
// empty list, the same as one with none.
std::vector<UnconvertedRecording> scan_unconverted_recordings(const std::filesystem::path& folder) {
    return scan_zoom_recordings(folder).unconverted;
}

std::vector<RecentRecording> filter_new_recordings(const std::vector<ZoomRecording>& recordings,
                                                   const std::set<std::string>& known_keys) {
    std::vector<RecentRecording> fresh;
    for (const ZoomRecording& recording : recordings) {
        const std::string file_text = path_text(recording.file);
        // Either key makes a recording known, that of its folder or that of the file itself.
        if (known_keys.contains(upload_key(recording.folder)) ||
            known_keys.contains(upload_key(recording.file))) {
            continue;
        }
        // The duration means opening the file, so it is read only for recordings that passed the
        // check above. One without a readable movie header is still returned, with no duration.
        fresh.push_back(RecentRecording{recording_title(recording.folder), file_text,
                                        unix_secs(recording.modified), recording.size,
                                        mp4_duration(recording.file)});
    }
    return fresh;
}

}  // namespace qv

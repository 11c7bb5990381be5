#include "zoom/recordings.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "zoom/mp4.h"
#include "zoom/recording_title.h"
#include "zoom/upload_key.h"

namespace qv {
namespace {

constexpr std::string_view kConvertMarker = "double_click_to_convert";

struct Listing {
    std::vector<std::string> names;  // raw bytes, in the order the system lists them
    int error = 0;                   // errno of a failed open
};

// One level of a folder (links followed). A read error midway ends the list
// with what was read.
Listing list_folder(const std::filesystem::path& folder) {
    Listing listing;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        listing.error = errno;
        return listing;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            listing.names.emplace_back(name);
        }
    }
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
        const auto own = own_file_status(file);
        if (!own || !own->regular || own->size == 0) {
            continue;
        }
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

}  // namespace

bool is_convert_marker(const std::string& name) {
    return lossy_utf8(name).starts_with(kConvertMarker);
}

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

std::vector<UnconvertedRecording> scan_unconverted_recordings(const std::filesystem::path& folder) {
    return scan_zoom_recordings(folder).unconverted;
}

std::vector<RecentRecording> filter_new_recordings(const std::vector<ZoomRecording>& recordings,
                                                   const std::set<std::string>& known_keys) {
    std::vector<RecentRecording> fresh;
    for (const ZoomRecording& recording : recordings) {
        const std::string file_text = path_text(recording.file);
        if (known_keys.contains(upload_key(recording.folder)) ||
            known_keys.contains(upload_key(recording.file))) {
            continue;
        }
        fresh.push_back(RecentRecording{recording_title(recording.folder), file_text,
                                        unix_secs(recording.modified), recording.size,
                                        mp4_duration(recording.file)});
    }
    return fresh;
}

}  // namespace qv

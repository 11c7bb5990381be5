// The recordings Zoom keeps in the watch folder: one first-level folder per
// meeting, holding its .mp4 files, or a "double_click_to_convert" entry while
// Zoom has not converted it yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zoom/file_status.h"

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

// The recordings, in order, less those whose folder text or else file text is
// a known key; each with its title and measured duration.
std::vector<RecentRecording> filter_new_recordings(const std::vector<ZoomRecording>& recordings,
                                                   const std::set<std::string>& known_keys);

// Whether a file name is Zoom's mark of a recording not yet converted.
bool is_convert_marker(const std::string& name);

}  // namespace qv

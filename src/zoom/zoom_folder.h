// Where Zoom keeps its recordings, and the media files of a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/home_folder.h"

namespace qv {

// <home>/Documents/Zoom, or nothing without a home folder.
std::optional<std::filesystem::path> default_zoom_folder();

// One level deep, in listing order: regular files (links followed) not
// starting with ".", with an audio or video extension. Unreadable entries are
// skipped; a listing error ends the list.
std::vector<std::filesystem::path> scan_media_files(const std::filesystem::path& folder);

}  // namespace qv

// Where Zoom keeps its recordings, and the media files of a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace qv {

// The user's home folder: HOME when set and not empty, else the user
// database entry; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// <home>/Documents/Zoom, or nothing without a home folder.
std::optional<std::filesystem::path> default_zoom_folder();

// One level deep, in listing order: regular files (links followed) not
// starting with ".", with an audio or video extension. Unreadable entries are
// skipped; a listing error ends the list.
std::vector<std::filesystem::path> scan_media_files(const std::filesystem::path& folder);

}  // namespace qv

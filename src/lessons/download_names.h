// Names of saved videos: a file name made from a lesson title, and the first
// free name in the download folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Most characters of a name made from a title, and most bytes, the "…" of a
// cut name included: file systems take 255 bytes, and a title in a script
// outside ASCII takes two or three bytes a character.
inline constexpr std::size_t DOWNLOAD_NAME_CHARS = 120;
inline constexpr std::size_t DOWNLOAD_NAME_BYTES = 200;

// The file name (without extension) for a title: the characters `"*/:<>?\|`
// become "-", white space and then full stops are trimmed at both ends,
// control characters left inside become "-", an empty result is "lesson",
// and a long one is cut to its first characters and "…".
std::string download_file_name(std::string_view title);

// The first of `{name}{ext}`, `{name} (2){ext}`, `{name} (3){ext}`… in
// `folder` that no entry of the folder holds (a dangling link counts) and
// that is none of `taken`.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name, const std::string& ext,
                                         const std::vector<std::filesystem::path>& taken);

}  // namespace qv

// The upload key of a recording: the text of its path (the recording folder,
// or a file added by hand), which names it in the state, the rows and the
// pages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// A path that is valid UTF-8 (and holds no U+FFFD) is its own key. A byte
// that is not part of valid UTF-8 is written as U+FFFD followed by its value
// in two lower-case hexadecimal digits, and each byte of a U+FFFD in the path
// itself the same way, so no two paths share a key.
std::string upload_key(const std::filesystem::path& path);

// The path a key was made from; a plain text is taken as the path it spells.
std::filesystem::path path_of_key(std::string_view key);

}  // namespace qv

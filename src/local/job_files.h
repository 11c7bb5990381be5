// Reading and writing the files of a job folder. The engine and anything
// else can leave what they like there, so a read never waits on what it finds
// (a FIFO, a device) and takes only a regular file of a bounded size, and a
// write replaces the file by a new one instead of opening what is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// The whole file when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_job_file(const std::filesystem::path& path, std::uint64_t limit);

// At most the last `limit` bytes of a regular file.
std::optional<std::string> read_job_file_tail(const std::filesystem::path& path,
                                              std::uint64_t limit);

// Creates a new file beside `path` and renames it over `path`.
Result<void> write_job_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qv

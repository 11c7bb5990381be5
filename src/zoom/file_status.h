// The status of one file as the folder scans need it, with its modification
// time as wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv {

using WallTime = std::chrono::system_clock::time_point;

struct FileStatus {
    bool directory = false;
    bool regular = false;  // a symbolic link read as itself is neither
    std::uint64_t size = 0;
    WallTime modified;
};

// Following symbolic links.
std::optional<FileStatus> file_status(const std::filesystem::path& path);

// Of the entry itself, a symbolic link not followed.
std::optional<FileStatus> own_file_status(const std::filesystem::path& path);

// Whole seconds since 1970; 0 for earlier times.
std::uint64_t unix_secs(WallTime time);

}  // namespace qv

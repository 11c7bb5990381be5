// The duration of an MP4 file, read from the movie header (moov, then mvhd)
// by walking box headers only: the media data is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

namespace qv {

// Seconds, or nothing when the file cannot be read, has no moov box with an
// mvhd box in it, is cut short, or gives a timescale or duration of 0.
std::optional<double> mp4_duration(const std::filesystem::path& file);

// The payload (start, end) of the first box of `type` (four bytes in file
// order) among the boxes laid end to end from `start` to `end`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> mp4_find_box(std::istream& file,
                                                                    std::uint64_t start,
                                                                    std::uint64_t end,
                                                                    std::string_view type);

// Four bytes at the current position as a big-endian number.
std::optional<std::uint32_t> read_be_u32(std::istream& file);

}  // namespace qv

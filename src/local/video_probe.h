// Width, height and duration of the finished video, asked of the ffprobe
// the engine helper carries beside itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv {

struct VideoProbe {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double duration_s = 0;

    bool operator==(const VideoProbe&) const = default;
};

// The probe's JSON output read; nothing when any of the three is missing or
// of another form.
std::optional<VideoProbe> read_probe_output(std::string_view output);

// The probe of the video within 60 s; zeros and the fallback duration (or 0)
// when there is no probe or it fails.
VideoProbe probe_video(const std::filesystem::path& engine, const std::filesystem::path& video,
                       std::optional<double> fallback_duration);

}  // namespace qv

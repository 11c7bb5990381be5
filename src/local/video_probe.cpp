/*
 * Measures a finished video by running ffprobe and reading its JSON output. probe_video looks for
 * the program beside the engine, runs it with a time limit and hands the text to
 * read_probe_output, which accepts width, height and duration only together. A failed step is not
 * reported as an error: the caller gets a zero size and its own fallback duration.
 */
#include "local/video_probe.h"

#include <charconv>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "local/child_process.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProbeLimit{60'000};

// The JSON parser stores non-negative integers as unsigned; the second test admits a signed value
// that is not negative. Text, fractions and negative numbers give nothing, so the cast cannot
// wrap.
std::optional<std::uint64_t> dimension(const nlohmann::json& stream, const char* name) {
    const auto found = stream.find(name);
    if (found == stream.end()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

// A decimal number written as text ("3605.120000").
std::optional<double> decimal_text(const std::string& text) {
    double value = 0;
    // from_chars accepts no leading plus, so it is skipped here. The whole text must be used up:
    // "12.5" gives 12.5, but "12.5s" stops at the s and gives nothing.
    const char* begin = text.starts_with('+') ? text.data() + 1 : text.data();
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (begin == end || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// For an engine at /opt/e/helper this tries /opt/e/bin/ffprobe, then /opt/e/_internal/bin/ffprobe.
// A bare file name has no parent folder and finds nothing.
std::optional<fs::path> probe_beside(const fs::path& engine) {
    const fs::path folder = engine.parent_path();
    if (folder.empty()) {
        return std::nullopt;
    }
    for (const fs::path& candidate :
         {folder / "bin" / "ffprobe", folder / "_internal" / "bin" / "ffprobe"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<VideoProbe> read_probe_output(std::string_view output) {
    // With exceptions off, malformed output becomes a discarded value, which fails the object test
    // below.
    const nlohmann::json value = nlohmann::json::parse(output, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto streams = value.find("streams");
    if (streams == value.end() || !streams->is_array() || streams->empty() ||
        !streams->front().is_object()) {
        return std::nullopt;
    }
    const auto width = dimension(streams->front(), "width");
    const auto height = dimension(streams->front(), "height");
    const auto format = value.find("format");
    if (!width || !height || format == value.end() || !format->is_object()) {
        return std::nullopt;
    }
    const auto duration = format->find("duration");
    if (duration == format->end() || !duration->is_string()) {
        return std::nullopt;
    }
    const auto seconds = decimal_text(duration->get<std::string>());
    if (!seconds) {
        return std::nullopt;
    }
    return VideoProbe{*width, *height, *seconds};
}

VideoProbe probe_video(const fs::path& engine, const fs::path& video,
                       std::optional<double> fallback_duration) {
    // Shared by the failure paths: a fallback of 3600 gives 0 by 0 and 3600 s.
    const VideoProbe failed{0, 0, fallback_duration.value_or(0)};
    const auto probe = probe_beside(engine);
    if (!probe) {
        return failed;
    }
    Result<CapturedRun> run =
        run_captured(*probe,
                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height:format=duration", "-of", "json", path_text(video)},
                     kProbeLimit);
    if (!run) {
        return failed;
    }
    return read_probe_output(run->out).value_or(failed);
}

}  // namespace qv

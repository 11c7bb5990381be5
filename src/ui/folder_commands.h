// The page commands about the watch folder: its facts, its recent
// recordings, queueing its files by hand and handing an unconverted
// recording to Zoom.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "zoom/recordings.h"

namespace qv {

class Ctx;

struct FolderStatus {
    std::string path;
    std::string display;
    bool exists = false;
    bool readable = false;
    std::uint64_t recordings = 0;
    bool is_default = false;
    bool zoom_installed = false;
    bool granted = false;
    std::string flavor;
};

nlohmann::ordered_json folder_status_json(const FolderStatus& status);

// Where a Zoom client is installed on this system.
inline constexpr const char* kZoomInstallDir = "/opt/zoom";
inline constexpr const char* kZoomProgram = "zoom";

// The Zoom client is installed: its folder exists or its program is on PATH.
bool zoom_installed();

// The path with `..` and links resolved when that lies inside the resolved
// folder by components (the folder itself counts); nothing otherwise.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder);

namespace commands {

// The number of recordings is counted only when the folder can be listed.
FolderStatus folder_status(Ctx& ctx);

// The n newest recordings of the watch folder (n at most 10), less those
// already done; the cut comes before the filter.
std::vector<RecentRecording> recent_recordings(Ctx& ctx, std::uint64_t n);

// Queues the paths that lie inside the watch folder; answers how many were
// queued. Paths outside it are dropped without a log line.
std::size_t enqueue_paths(Ctx& ctx, const std::vector<std::string>& paths);

// Opens an unconverted recording's marker with its default program (Zoom)
// when it lies inside the watch folder and is named as Zoom names it.
void convert(Ctx& ctx, shell::Shell& app, const std::string& path);

}  // namespace commands
}  // namespace qv

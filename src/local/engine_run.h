// The render run of the engine helper: started in a process group of its
// own, watched once a second through work/progress.json, ended as a group
// by the pause, and judged by its exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qv {

class Ctx;

struct EngineStage {
    std::string_view stage;
    std::string_view label;
    int from = 0;  // per cent of the whole job
    int to = 0;
};

// The stages as the engine names them (case matters); any other is
// "starting" at 0.
inline constexpr EngineStage ENGINE_STAGES[] = {
    {"analyse", "looking at the class", 0, 10},
    {"plan", "planning the cuts", 10, 15},
    {"render", "making the video", 15, 92},
    {"done", "finishing", 92, 92},
};

struct EngineProgress {
    std::string_view label;
    std::uint8_t overall = 0;  // per cent of the whole job

    bool operator==(const EngineProgress&) const = default;
};

// What a progress.json object says: its stage's share of the job, with pct
// limited to 0..100 and rounded half away from zero.
EngineProgress engine_progress(const nlohmann::json& progress);

// The parts the render is split into for this many processors: half, at
// least 2 and at most 6; 2 when the count is unknown (0).
unsigned engine_parts(unsigned processors);
unsigned processors_online();

// The status line while a lesson is made here: "Making “title” on this
// computer — 54%".
std::string making_status(const std::string& title, std::uint8_t pct);

// The last 400 characters of the engine's log (the whole log when shorter).
std::string engine_log_tail(const std::filesystem::path& log);

struct EngineRun {
    struct Finished {};
    struct Paused {};
    struct Failed {
        std::string text;
    };
    std::variant<Finished, Paused, Failed> outcome;
};

// One render run, shown on the upload row of key and in the status line. A
// group an earlier run left at work in jobdir is ended first, and the run's
// own group is remembered there while it runs.
EngineRun run_engine(Ctx& ctx, const std::string& key, const std::string& title,
                     const std::filesystem::path& engine, const std::filesystem::path& jobdir);

}  // namespace qv

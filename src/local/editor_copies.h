// The editor copies the engine helper makes after the render (poster,
// screen, camera, strip, wave), told by one JSON line on its output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

class Ctx;

// The last line of the output that begins (after blanks) with "{",
// unchanged; "{}" when none does.
std::string editor_copies_line(std::string_view output);

enum class CopiesRun { Ran, Paused };

// Runs "engine proxies jobdir" (no time limit: a long class takes long) in a
// process group of its own, ended as a whole by a pause, and writes its line
// to work/proxies.json; a group an earlier run left at work in jobdir is
// ended first. Problems are logged, never fatal.
CopiesRun make_editor_copies(Ctx& ctx, const std::string& key, const std::string& title,
                             const std::filesystem::path& engine,
                             const std::filesystem::path& jobdir);

// work/proxies.json as an object; an empty object when it is missing, not
// JSON or not an object.
nlohmann::json read_editor_copies(const std::filesystem::path& jobdir);

}  // namespace qv

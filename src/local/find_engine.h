// Where the engine helper that makes lessons on this computer is found.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

class Ctx;

// The engine executable, or nothing when lessons are not made here:
// QUORVELLA_LOCAL "0" turns making here off; QUORVELLA_ENGINE, when set,
// alone decides; else the engine the application ships in its resource
// folder.
std::optional<std::filesystem::path> find_engine(Ctx& ctx);

}  // namespace qv

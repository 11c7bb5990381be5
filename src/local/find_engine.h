// Where the engine helper that makes lessons on this computer is found.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

class Ctx;

// The engine executable, or nothing when lessons are not made here.
std::optional<std::filesystem::path> find_engine(Ctx& ctx);

}  // namespace qv

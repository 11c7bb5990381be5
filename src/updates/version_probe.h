// Running a freshly unpacked program once, before it is made current: its
// --version answer shows the build runs on this machine at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace qv {

// Runs `program --version` with only PATH and LANG in its environment,
// standard input from /dev/null, no other descriptor of ours, in a process
// group of its own that is killed whole when the run ends or `limit` passes.
// Succeeds when it exits with 0 and its first line is exactly `expected`.
Result<void> probe_version(const std::filesystem::path& program, const std::string& expected,
                           std::chrono::milliseconds limit);

}  // namespace qv

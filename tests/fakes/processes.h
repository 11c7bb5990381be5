// Whether a process a test started (or left behind) has stopped running.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qv::testing {

inline bool alive(pid_t pid) {
    // A zombie counts as gone: it no longer runs.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to `limit` for the process to stop running (a little at least,
// for a SIGKILL already sent to land).
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until =
        std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(100));
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qv::testing

// Fills the kernel's queue of folder changes past its limit, so that a
// watcher that is not reading loses the events that follow.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

namespace qv::testing {

// Appends to two files in turn, so that no two queued events are alike and
// merged; both files must lie in watched folders. False when a write fails.
inline bool overflow_change_queue(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::size_t queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    const int fa = ::open(a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool written = fa >= 0 && fb >= 0;
    for (std::size_t i = 0; written && i < queued / 2 + 64; ++i) {
        written = ::write(fa, "x", 1) == 1 && ::write(fb, "x", 1) == 1;
    }
    if (fa >= 0) {
        ::close(fa);
    }
    if (fb >= 0) {
        ::close(fb);
    }
    return written;
}

}  // namespace qv::testing

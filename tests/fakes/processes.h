// Processes a test starts: whether one (or one left behind) has stopped
// running, and work run in a child process of its own.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs `work` in a child process, its standard error going to `errors`;
// answers the child's exit status (92 for an exception that escaped, 128 and
// the signal when one ended it). A child stuck for half a minute ends with
// SIGALRM. With `as_nobody`, a root child becomes the user nobody first (90
// when it cannot): root writes into any folder and has no task limit.
inline int in_child(bool as_nobody, const std::function<int()>& work,
                    const std::filesystem::path& errors = "/dev/null") {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(err, 2);
        if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        try {
            ::_exit(work());
        } catch (...) {
            ::_exit(92);  // what escaped would have ended the program
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qv::testing

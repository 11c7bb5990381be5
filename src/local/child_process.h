// Child processes of the engine helper and its probe: started with fork and
// exec so that the child's process group, its standard streams and its tie
// to our own life are set before it runs; waited for without reaping first,
// so that a process id we hand out is never one the system could reuse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv {

// How a child ended, as waitid reports it.
struct ChildExit {
    int code = 0;    // CLD_EXITED, CLD_KILLED, CLD_DUMPED or CLD_STOPPED
    int status = 0;  // the exit code, or the signal number

    bool success() const;
};

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core
// dumped)" or "stopped (not terminated) by signal: 19 (SIGSTOP)".
std::string exit_status_words(const ChildExit& exit);

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    int stdin_fd = -1;  // -1: the application's own
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool own_group = false;     // a process group of its own, id = its pid
    bool dies_with_us = false;  // killed when the application ends
};

// Starts the child. Descriptors beyond the three streams are closed in it,
// so a child that outlives us holds none of ours. The error is the system's
// text for a program that cannot be started.
Result<pid_t> start_child(const ChildSpec& spec);

// Waits up to `limit` (for ever without one) for the child to end, leaving
// it unreaped. Nothing when the time ran out.
Result<std::optional<ChildExit>> wait_child_exit(pid_t pid,
                                                 std::optional<std::chrono::milliseconds> limit);

// Reaps a child that has ended.
void reap_child(pid_t pid);

// How long a process group is given to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kGroupGrace{2'000};

// The processes of a group that have not ended (zombies do not count), read
// from /proc.
std::vector<pid_t> live_group_members(pid_t pgid);

// SIGTERM to the group, up to `grace` for every process of it to end, then
// SIGKILL to the group. When the leader is our child the caller reaps it only
// afterwards: an unreaped leader keeps the group's id from being reused.
void end_process_group(pid_t pgid, std::chrono::milliseconds grace = kGroupGrace);

struct CapturedRun {
    ChildExit exit;
    std::string out;       // standard output, bounded
    bool stopped = false;  // ended because `stop` asked for it; exit is then unset
};

// What a captured run may do beyond waiting.
struct CaptureControl {
    bool own_group = false;              // a group of its own, ended as a whole
    std::function<void(pid_t)> started;  // right after the start
    std::function<bool()> stop;          // asked a few times a second
    std::function<void()> before_reap;   // the child's id stops being ours after it
};

// Runs a program with empty input, its output captured, tied to our life;
// within `limit` when given, else the child is killed and the run fails.
// With its own group, whatever of that group outlives the child is ended
// before the child is reaped.
Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit,
                                 const CaptureControl& control = {});

}  // namespace qv

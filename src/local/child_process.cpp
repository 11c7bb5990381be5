/*
 * Starts helper programs, waits for them, captures their output and ends them together with what
 * they started. Noticing an exit and reaping the child are separate steps throughout: until it is
 * reaped its pid cannot be given to another process, so signals to the pid or its group still
 * reach the right one. A captured run starts the child, reads both pipes until they close, then
 * waits for the exit, watching the time limit and the stop request in both phases. Its ways out
 * after a successful start end in a reap.
 */
#include "local/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/owned_fd.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this the output of a helper is not kept (the line we read is short).
constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kGroupPoll{50};
// How often a captured run asks whether to stop.
constexpr std::chrono::milliseconds kStopPoll{250};

std::string system_text(int error) {
    return std::strerror(error);
}

// In the child between fork and exec only async-signal-safe calls are made.
[[noreturn]] void become_child(const ChildSpec& spec, char* const* argv, pid_t parent,
                               int report_fd) {
    if (spec.dies_with_us) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);  // we ended before the tie was made
        }
    }
    if (spec.own_group) {
        ::setpgid(0, 0);
    }
    // A negative descriptor leaves that stream as inherited.
    const int streams[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
            const int error = errno;
            (void)!::write(report_fd, &error, sizeof error);
            ::_exit(127);
        }
    }
    // Every descriptor but the streams and the report pipe (close-on-exec).
    const int keep = report_fd;
    // Closes the numbers on both sides of the report pipe: with the pipe at 7, first 3 to 6, then
    // 8 and up. At 3 there is nothing below it to close.
    if (keep > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv);
    // Reached when execv failed, since it does not return on success. The number goes to the
    // parent through the pipe, where start_child turns it into the error text.
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// WNOWAIT leaves the child unreaped, so this can be asked again and the pid stays taken. Nothing
// with `error` at 0 means it is still running; nothing with another value means waitid itself
// failed.
std::optional<ChildExit> exited_now(pid_t pid, int& error) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        error = errno;
        return std::nullopt;
    }
    // With WNOHANG, waitid also succeeds when no child has exited; a zero si_pid tells that case
    // apart.
    error = 0;
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    return ChildExit{info.si_code, info.si_status};
}

// The state letter and the process group of /proc/<pid>/stat; the name in
// parentheses may hold anything, so fields are counted after its last ")".
std::optional<std::pair<char, pid_t>> stat_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // ") S ppid pgrp ..."
    const char* at = line.data() + close + 1;
    const char* end = line.data() + line.size();
    char state = 0;
    long fields[2] = {0, 0};
    // Reads the state letter, the parent and the group; the parent is parsed just to get past it.
    // From ") S 1 42" come 'S' and 42.
    for (int field = 0; field < 3; ++field) {
        while (at < end && *at == ' ') {
            ++at;
        }
        if (at >= end) {
            return std::nullopt;
        }
        if (field == 0) {
            state = *at++;
            continue;
        }
        const auto [stop, error] = std::from_chars(at, end, fields[field - 1]);
        if (error != std::errc()) {
            return std::nullopt;
        }
        at = stop;
    }
    return std::pair<char, pid_t>(state, static_cast<pid_t>(fields[1]));
}

}  // namespace

// A snapshot taken from the numeric names in /proc. Zombies and dead processes do not count, so an
// exited leader that is not yet reaped does not keep its group alive here. A process that vanishes
// before its stat is read is skipped.
std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || stop != name.data() + name.size()) {
            continue;
        }
        const auto stat = stat_of(name);
        if (stat && stat->second == pgid && stat->first != 'Z' && stat->first != 'X') {
            members.push_back(pid);
        }
    }
    return members;
}

// Asks with SIGTERM, gives the group up to `grace` to empty, then sends SIGKILL to whatever
// remains. Call it before the leader is reaped, while the group's number cannot belong to anyone
// else.
void end_process_group(pid_t pgid, std::chrono::milliseconds grace) {
    if (pgid <= 1 || pgid == ::getpgrp()) {
        return;  // never every process, nor our own group
    }
    // ESRCH means that the group has no process left, so there is nothing to wait for.
    if (::kill(-pgid, SIGTERM) != 0 && errno == ESRCH) {
        return;
    }
    const auto until = Clock::now() + grace;
    while (!live_group_members(pgid).empty() && Clock::now() < until) {
        std::this_thread::sleep_for(kGroupPoll);
    }
    (void)::kill(-pgid, SIGKILL);  // a group of only its unreaped leader takes no harm
}

bool ChildExit::success() const {
    return code == CLD_EXITED && status == 0;
}

// For a normal exit the status is the exit code, otherwise it is a signal number: 9 gives "signal:
// 9 (SIGKILL)". A number without a known name is printed alone.
std::string exit_status_words(const ChildExit& exit) {
    if (exit.code == CLD_EXITED) {
        return "exit status: " + std::to_string(exit.status);
    }
    std::string signal = std::to_string(exit.status);
    if (const char* name = ::sigabbrev_np(exit.status)) {
        signal += std::string(" (SIG") + name + ")";
    }
    if (exit.code == CLD_DUMPED) {
        return "signal: " + signal + " (core dumped)";
    }
    if (exit.code == CLD_STOPPED || exit.code == CLD_TRAPPED) {
        return "stopped (not terminated) by signal: " + signal;
    }
    return "signal: " + signal;
}

// Returns once the program is running or has failed to start. The close-on-exec pipe tells which:
// a successful exec closes it and the read gets no bytes, while a failure sends the child's errno.
Result<pid_t> start_child(const ChildSpec& spec) {
    std::vector<std::string> words;
    words.push_back(spec.program.string());
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    // Built before the fork, because the child must not allocate memory. The pointers lead into
    // `words`, which therefore must not change from here on.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(system_text(errno));
    }
    OwnedFd report_read(report[0]);
    OwnedFd report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return fail(system_text(errno));
    }
    if (pid == 0) {
        become_child(spec, argv.data(), parent, report_write.get());
    }
    if (spec.own_group) {
        ::setpgid(pid, pid);  // also here, so the group exists before we signal it
    }
    // Our own write end has to go first, or the read below would never see the pipe close.
    report_write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // The failed child is reaped here, as the caller gets no pid to do it with.
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return fail(system_text(error));
    }
    return pid;
}

// Waits without reaping; the caller still has to call reap_child. An empty optional means the
// limit passed with the child still running, and a limit of zero checks once. Without a limit it
// waits until the exit.
Result<std::optional<ChildExit>> wait_child_exit(pid_t pid,
                                                 std::optional<std::chrono::milliseconds> limit) {
    const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    OwnedFd owned(pidfd);
    for (;;) {
        int error = 0;
        if (auto exit = exited_now(pid, error)) {
            return std::optional<ChildExit>(*exit);
        }
        if (error != 0 && error != EINTR) {
            return fail(system_text(error));
        }
        const auto now = Clock::now();
        if (now >= until) {
            return std::optional<ChildExit>();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // A pidfd becomes readable when the process exits, so the wait ends at once. Where the
        // kernel gives none, the loop sleeps at most 50 ms between checks.
        if (pidfd >= 0) {
            pollfd watch{pidfd, POLLIN, 0};
            // One millisecond is added because the cast rounds down: with 0.4 ms left, a wait of 0
            // would spin. The cap keeps the value within an int, and the loop simply goes round
            // again.
            const int wait_ms =
                limit ? static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)) : 60'000;
            (void)::poll(&watch, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
        }
    }
}

void reap_child(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit,
                                 const CaptureControl& control) {
    const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
    OwnedFd empty(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int out[2];
    int err[2];
    if (empty.get() < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return fail(system_text(errno));
    }
    OwnedFd out_read(out[0]);
    OwnedFd out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return fail(system_text(errno));
    }
    OwnedFd err_read(err[0]);
    OwnedFd err_write(err[1]);

    ChildSpec spec{program,           args, empty.get(), out_write.get(), err_write.get(),
                   control.own_group, true};
    Result<pid_t> started = start_child(spec);
    if (!started) {
        return fail(started.error());
    }
    const pid_t pid = *started;
    // The child has its own copies now. While ours stayed open, the reads below would never reach
    // the end of the streams.
    out_write.reset();
    err_write.reset();
    if (control.started) {
        control.started(pid);
    }

    // before_reap runs while the pid still belongs to this child, so a caller that kept it from
    // `started` can forget it before the number may be used again.
    const auto reap = [&] {
        if (control.before_reap) {
            control.before_reap();
        }
        reap_child(pid);
    };
    // The gentle end, used for a stop request: a group gets SIGTERM and some time first, a lone
    // child is killed directly.
    const auto end_child = [&] {
        if (control.own_group) {
            end_process_group(pid);
        } else {
            ::kill(pid, SIGKILL);
        }
        (void)wait_child_exit(pid, std::nullopt);
        reap();
    };
    // The abrupt end, used for timeouts and system errors: SIGKILL at once, with no grace.
    const auto kill_and_fail = [&](const std::string& text) -> Result<CapturedRun> {
        if (control.own_group) {
            ::kill(-pid, SIGKILL);
        } else {
            ::kill(pid, SIGKILL);
        }
        (void)wait_child_exit(pid, std::nullopt);
        reap();
        return fail(text);
    };

    CapturedRun run;
    bool leftovers_ended = false;
    pollfd streams[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    char buffer[65536];
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (control.stop && control.stop()) {
            end_child();
            run.stopped = true;
            return run;
        }
        // Negative makes poll wait without end, which remains so when there is no limit, no stop
        // request to ask for and no group to look after.
        int wait_ms = -1;
        if (limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return kill_and_fail("timed out");
            }
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
        }
        // A group also needs the short wait, since the check for leftovers below runs when poll
        // times out. With 10 s left of the limit, this still wakes after 250 ms.
        if (control.stop || control.own_group) {
            const int poll_ms = static_cast<int>(kStopPoll.count());
            wait_ms = wait_ms < 0 ? poll_ms : std::min(wait_ms, poll_ms);
        }
        const int ready = ::poll(streams, 2, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return kill_and_fail(system_text(errno));
        }
        // A quiet interval is required, so output already waiting is read before the leftovers are
        // ended. This happens once per run.
        if (ready == 0 && control.own_group && !leftovers_ended) {
            // The child is gone but something it started holds its output.
            int error = 0;
            if (exited_now(pid, error)) {
                end_process_group(pid);
                leftovers_ended = true;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // Error output is read and dropped, because a child facing a full pipe would block.
            // Output past the limit is drained for the same reason.
            const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                // Tested before appending, so the kept text can pass the limit by less than one
                // buffer.
                if (i == 0 && run.out.size() < kOutputLimit) {
                    run.out.append(buffer, static_cast<std::size_t>(got));
                }
            } else if (got == 0 || errno != EINTR) {
                // poll ignores a negative descriptor, and the loop ends when both are negative.
                streams[i].fd = -1;
            }
        }
    }
    // The streams are closed; the child itself may still be on its way out.
    for (;;) {
        std::optional<std::chrono::milliseconds> left;
        if (limit) {
            left = std::max(
                std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        }
        // Waits in slices of at most 250 ms so that the stop request below is asked for in
        // between. With neither limit nor stop, `left` stays empty and the wait has no end.
        if (control.stop) {
            left = left ? std::min(*left, kStopPoll) : kStopPoll;
        }
        Result<std::optional<ChildExit>> exit = wait_child_exit(pid, left);
        if (!exit) {
            return kill_and_fail(exit.error());
        }
        if (*exit) {
            // Processes that closed or redirected their output do not hold the pipes, so they are
            // looked for here, before the reap frees the group's number.
            if (control.own_group && !live_group_members(pid).empty()) {
                end_process_group(pid);  // what it started and left behind
            }
            reap();
            run.exit = **exit;
            return run;
        }
        if (control.stop && control.stop()) {
            end_child();
            run.stopped = true;
            return run;
        }
        if (limit && Clock::now() >= until) {
            return kill_and_fail("timed out");
        }
    }
}

}  // namespace qv

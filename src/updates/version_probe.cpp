/*
 * Starts a program with --version in a child process, gathers its standard output through a pipe
 * and judges the run by exit status and first line. One deadline covers both reading the output
 * and waiting for the exit. The process group is then killed and the child reaped, and only after
 * that are the results looked at, so each path past the fork cleans up first.
 */
#include "updates/version_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/owned_fd.h"
#include "base/text.h"

namespace qv {
namespace {

// Compared before a read is appended, so the kept text can pass it by one buffer: at 4095 bytes
// another 1024 still go in. Later output is read and dropped, which keeps the program from
// blocking on a full pipe.
constexpr std::size_t kOutputLimit = 4096;

// Between fork and exec only async-signal-safe calls: everything the child
// needs is prepared before the fork.
[[noreturn]] void become_probe(int null_fd, int out_fd, const char* program, char* const argv[],
                               char* const envp[]) {
    ::setpgid(0, 0);
    // A signal mask survives execve, so signals blocked in the calling thread would otherwise stay
    // blocked in the probe.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies dup2 makes do not carry close-on-exec, so these three outlive the exec although
    // the originals are marked with it.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        ::_exit(127);
    }
    // Nothing of ours beyond the three streams, whatever its close-on-exec flag.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        // Reached when close_range fails, as on a kernel without it.
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

Result<void> probe_version(const std::filesystem::path& program, const std::string& expected,
                           std::chrono::milliseconds limit) {
    std::string program_text = program.string();
    std::string flag = "--version";
    std::vector<char*> argv = {program_text.data(), flag.data(), nullptr};
    std::vector<std::string> env_words;
    for (const char* name : {"PATH", "LANG"}) {
        if (const char* value = std::getenv(name)) {
            env_words.push_back(std::string(name) + "=" + value);
        }
    }
    // Pointers are taken only once env_words is complete, since a push_back there can move the
    // strings.
    std::vector<char*> envp;
    for (std::string& word : env_words) {
        envp.push_back(word.data());
    }
    envp.push_back(nullptr);

    OwnedFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int pipe_fds[2];
    if (null_fd.get() < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return fail("cannot run the new version (" + std::string(std::strerror(errno)) + ")");
    }
    OwnedFd out_read(pipe_fds[0]);
    OwnedFd out_write(pipe_fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return fail("cannot run the new version (" + std::string(std::strerror(errno)) + ")");
    }
    if (pid == 0) {
        become_probe(null_fd.get(), out_write.get(), program_text.c_str(), argv.data(),
                     envp.data());
    }
    ::setpgid(pid, pid);  // also here, so the group exists before it is signalled
    // While the parent holds a write end, the read below can never see the end of the output.
    out_write.reset();

    // Read until the output ends or the time is up; whatever the group
    // started dies with it.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string out;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd watch{out_read.get(), POLLIN, 0};
        // The time left is rounded down, so one more millisecond lets the poll reach the deadline:
        // with 9.7 ms left it waits 10.
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t got = ::read(out_read.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means every writer has closed the pipe. A helper process that keeps it open holds
        // the loop until the deadline, and the run counts as timed out even if the program itself
        // has exited.
        if (got <= 0) {
            break;
        }
        if (out.size() < kOutputLimit) {
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Wait for the program itself without reaping it, so its group id
    // cannot be taken by another process before the group is killed.
    siginfo_t info{};
    bool exited = false;
    // A program may close its output and still run, so its exit is awaited separately. With
    // WNOHANG, waitid also returns 0 when nothing has ended; the cleared info and the si_pid test
    // tell the two apart.
    while (!timed_out) {
        info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid == pid) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            timed_out = true;
            break;
        }
        ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);
    // The kill above ends a program still running, so this blocking wait does not depend on the
    // program's cooperation.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !exited) {
        // A limit of 10000 reads "10 s", one of 1500 reads "1500 ms".
        const auto ms = limit.count();
        return fail(
            "the new version did not answer within " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    }
    // si_status is the exit status after CLD_EXITED and the signal number otherwise.
    if (info.si_code != CLD_EXITED || info.si_status != 0) {
        return fail(info.si_code == CLD_EXITED ? "the new version does not run (exit status " +
                                                     std::to_string(info.si_status) + ")"
                                               : "the new version does not run (signal " +
                                                     std::to_string(info.si_status) + ")");
    }
    // Without a line break, find gives npos and the whole output is compared.
    const std::string first_line = out.substr(0, out.find('\n'));
    if (first_line != expected) {
        return fail("the new version calls itself \"" +
                    truncate_chars(escape_controls(lossy_utf8(first_line)), 64) + "\", not \"" +
                    expected + "\"");
    }
    return {};
}

}  // namespace qv

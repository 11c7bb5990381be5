/*
 * Keeps the id of an engine's process group in a small file in its job folder, and uses it to end
 * engines that outlived their run. Because an id read from disk may since have passed to
 * strangers, it is acted on only after /proc shows a member of the group tied to the folder, by
 * its command line or by its open engine.log. The exit path works instead from the id in ctx,
 * which the running job clears before it reaps the leader; the lock around that id keeps the two
 * from crossing.
 */
#include "local/engine_group.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "context/ctx.h"
#include "local/child_process.h"
#include "local/job_files.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGroupFileLimit = 64;
constexpr std::uint64_t kCommandLineLimit = 1024 * 1024;
constexpr std::chrono::milliseconds kExitPoll{50};

// The folder and the forms it may be named by: as given and resolved.
std::vector<std::string> forms_of(const fs::path& path) {
    // Both forms are needed because a process may have been given a path through a symlink, while
    // /proc shows open files by their resolved path. Trailing slashes are cut so that the
    // comparison in is_at_or_in can look for the slash itself.
    std::vector<std::string> forms{path.lexically_normal().string()};
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec && resolved.string() != forms.front()) {
        forms.push_back(resolved.string());
    }
    for (std::string& form : forms) {
        while (form.size() > 1 && form.ends_with('/')) {
            form.pop_back();
        }
    }
    return forms;
}

bool is_at_or_in(std::string_view word, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        // The slash after the prefix matters: /jobs/a matches /jobs/a/work but not /jobs/ab.
        if (word == folder || (word.starts_with(folder) && word.size() > folder.size() &&
                               word[folder.size()] == '/')) {
            return true;
        }
    }
    return false;
}

bool names_folder(pid_t pid, const std::vector<std::string>& folders) {
    // /proc reports a size of 0 for it: read to its end.
    const std::optional<std::string> command =
        read_job_file_tail("/proc/" + std::to_string(pid) + "/cmdline", kCommandLineLimit);
    if (!command) {
        return false;
    }
    std::string_view rest(*command);
    // The arguments are separated by NUL bytes, so each is compared whole; a path inside a longer
    // argument, as in --dir=/jobs/a, does not match.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view word = rest.substr(0, end);
        if (is_at_or_in(word, folders)) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

// A process that has gone, or whose descriptors may not be read, counts as holding nothing: the
// error ends the loop.
bool holds_open(pid_t pid, const std::vector<std::string>& files) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(it->path(), link_ec);
        if (link_ec) {
            continue;
        }
        for (const std::string& file : files) {
            if (target.string() == file) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void remember_engine_group(const fs::path& jobdir, pid_t pgid) {
    (void)write_job_file(jobdir / ENGINE_GROUP_FILE, std::to_string(pgid) + "\n");
}

void forget_engine_group(const fs::path& jobdir) {
    std::error_code ec;
    fs::remove(jobdir / ENGINE_GROUP_FILE, ec);
}

std::optional<pid_t> remembered_engine_group(const fs::path& jobdir) {
    const std::optional<std::string> text =
        read_job_file(jobdir / ENGINE_GROUP_FILE, kGroupFileLimit);
    if (!text) {
        return std::nullopt;
    }
    std::string_view digits(*text);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) {
        digits.remove_suffix(1);
    }
    pid_t pgid = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pgid);
    // The whole text must be a number above 1: "12x", an empty file and a value too large for
    // pid_t are all refused. Negated for kill, 1 would address every process we may signal.
    if (error != std::errc() || stop != digits.data() + digits.size() || pgid <= 1) {
        return std::nullopt;
    }
    return pgid;
}

bool group_works_in(pid_t pgid, const fs::path& jobdir) {
    const std::vector<std::string> folders = forms_of(jobdir);
    const std::vector<std::string> logs = forms_of(jobdir / "engine.log");
    for (const pid_t member : live_group_members(pgid)) {
        if (names_folder(member, folders) || holds_open(member, logs)) {
            return true;
        }
    }
    return false;
}

bool end_left_engine_group(const fs::path& jobdir) {
    const std::optional<pid_t> pgid = remembered_engine_group(jobdir);
    if (!pgid) {
        return false;
    }
    // Our own group, or a number the system has since given to a group that
    // has nothing to do with this job, is left alone.
    const bool ours = *pgid != ::getpgrp() && group_works_in(*pgid, jobdir);
    if (ours) {
        end_process_group(*pgid);
    }
    // The record goes in both cases: the group has been ended, or the number does not belong to
    // this job.
    forget_engine_group(jobdir);
    return ours;
}

void end_running_engine(Ctx& ctx) {
    std::optional<pid_t> group;
    {
        // The signal is sent with the lock held, so the run cannot clear the id and reap the
        // leader between the test and the kill. The lock is released before the wait below, since
        // the run needs it to finish its own cleanup.
        auto pid = ctx.engine_pid.lock();
        // 0 and 1 would signal our own group or every process.
        if (*pid && **pid > 1) {
            group = static_cast<pid_t>(**pid);
            (void)::kill(-*group, SIGTERM);
        }
    }
    if (!group) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + kGroupGrace;
    while (!live_group_members(*group).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kExitPoll);
    }
    // While the id is still stored its leader is unreaped, so the group is
    // still the engine's; once cleared, the run has ended its group itself.
    auto pid = ctx.engine_pid.lock();
    if (*pid && static_cast<pid_t>(**pid) == *group) {
        (void)::kill(-*group, SIGKILL);
    }
}

}  // namespace qv

/*
 * Renders a job by running the engine as a child in its own process group, with both output
 * streams going to engine.log, and follows it until it ends, fails or is paused. A single loop
 * waits in short ticks and between them looks at the pause flag and at the progress file the
 * engine writes. On each path where the child's end was seen, the order is the same: end the rest
 * of the group, clear the id in ctx, reap the leader, then remove the group's record. The helpers
 * below turn progress into an overall percentage and cut the log's tail for error texts.
 */
#include "local/engine_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "context/ctx.h"
#include "local/child_process.h"
#include "local/engine_group.h"
#include "local/job_files.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProgressPeriod{1'000};
// The pause is looked at more often than the progress, so that with the
// group's grace it still ends the engine within about three seconds.
constexpr std::chrono::milliseconds kPauseTick{250};
constexpr std::size_t kTailChars = 400;
constexpr std::uint64_t kProgressFileLimit = 1024 * 1024;

// The pid is cleared while the child is still unreaped, so its id cannot
// have been given to another process when the exit handler reads it.
void forget_and_reap(Ctx& ctx, pid_t pid) {
    *ctx.engine_pid.lock() = std::nullopt;
    reap_child(pid);
}

// engine.log, emptied, for writing; never a FIFO or device left in its place
// (opening one would wait, or write elsewhere).
int open_engine_log(const fs::path& log, int& error) {
    // O_NOFOLLOW makes a symlink in the log's place fail instead of emptying its target, and
    // O_NONBLOCK keeps a FIFO from holding up the open.
    const int fd = ::open(log.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        // A FIFO without a reader answers ENXIO to a write that must not wait.
        error = errno == ENXIO ? 0 : errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    // Checked on the open descriptor, not the path, so the file tested is the one that will be
    // written. An error of 0 tells the caller that no system error text applies.
    if (!S_ISREG(info.st_mode)) {
        error = 0;  // not a regular file
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Holds references to the caller's arguments, so it must not outlive the call that made it.
class RenderRun {
  public:
    RenderRun(Ctx& ctx, const std::string& key, const std::string& title, const fs::path& jobdir)
        : ctx_(ctx), key_(key), title_(title), jobdir_(jobdir) {}

    EngineRun run(const fs::path& engine) {
        const unsigned parts = engine_parts(processors_online());
        const fs::path log = jobdir_ / "engine.log";
        // Comes before the log is opened, because opening empties it and an engine still at work
        // could be writing there.
        if (end_left_engine_group(jobdir_)) {
            qv::log(ctx_, key_ + ": ended an engine an earlier run left in " + path_text(jobdir_));
        }
        int open_error = 0;
        const int log_fd = open_engine_log(log, open_error);
        if (log_fd < 0) {
            return failed(open_error == 0 ? "not a regular file" : std::strerror(open_error));
        }
        // A duplicate shares the file offset with the original, so standard output and standard
        // error follow each other in the log rather than overwrite one another. The minimum of 3
        // keeps it clear of the standard streams.
        const int out_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
        if (out_fd < 0) {
            // Saved first, as close may change errno.
            const int error = errno;
            ::close(log_fd);
            return failed(std::strerror(error));
        }
        const ChildSpec spec{engine, {"run", path_text(jobdir_), "--parts", std::to_string(parts)},
                             -1,     out_fd,
                             log_fd, true,
                             true};
        Result<pid_t> started = start_child(spec);
        ::close(out_fd);
        ::close(log_fd);
        if (!started) {
            return failed("engine didn't start: " + started.error());
        }
        const pid_t pid = *started;
        // Written as soon as the id is known, so that if the application dies during the render
        // the next start can find the group.
        remember_engine_group(jobdir_, pid);
        *ctx_.engine_pid.lock() = static_cast<std::uint32_t>(pid);
        qv::log(ctx_, key_ + ": engine running (" + std::to_string(parts) + " parts, pid Some(" +
                          std::to_string(pid) + "))");
        ctx_.recording_busy.store(true);
        return watch(pid, log);
    }

  private:
    EngineRun watch(pid_t pid, const fs::path& log) {
        auto next_progress = std::chrono::steady_clock::now() + kProgressPeriod;
        for (;;) {
            // The wait is also the loop's pause: it returns at once when the child ends, otherwise
            // after one tick. An end is looked at before the pause flag, so an engine that has
            // just finished counts as finished even if a pause was asked for.
            Result<std::optional<ChildExit>> exit = wait_child_exit(pid, kPauseTick);
            if (!exit) {
                // Its id can no longer be vouched for, so the exit handler
                // must not signal it.
                *ctx_.engine_pid.lock() = std::nullopt;
                return failed("engine: " + exit.error());
            }
            if (*exit) {
                // The leader is still unreaped here, so pid surely names this group and not a
                // newer one.
                if (!live_group_members(pid).empty()) {
                    end_process_group(pid);  // what the engine started and left behind
                }
                forget_and_reap(ctx_, pid);
                forget_engine_group(jobdir_);
                if (!(*exit)->success()) {
                    return failed("engine exited " + exit_status_words(**exit) + ": " +
                                  engine_log_tail(log));
                }
                return {EngineRun::Finished{}};
            }
            if (ctx_.paused_flag->load()) {
                return pause(pid);
            }
            if (std::chrono::steady_clock::now() >= next_progress) {
                // Advanced by a fixed period rather than set from the current time, so the ticks'
                // delays do not add up.
                next_progress += kProgressPeriod;
                show_progress();
            }
        }
    }

    EngineRun pause(pid_t pid) {
        // Returns once the group has ended or been sent SIGKILL; the wait after it makes sure that
        // the leader has ended before it is reaped.
        end_process_group(pid);  // the whole group: the engine's own children too
        (void)wait_child_exit(pid, std::nullopt);
        forget_and_reap(ctx_, pid);
        forget_engine_group(jobdir_);
        set_upload_row(ctx_, key_, title_, UploadState::Paused, 0,
                       "Paused \u2014 making starts again when you resume");
        return {EngineRun::Paused{}};
    }

    void show_progress() {
        const auto text = read_job_file(jobdir_ / "work" / "progress.json", kProgressFileLimit);
        // A file that is missing or caught half written is passed over, and the row keeps its last
        // note until a later tick.
        if (!text || !is_valid_utf8(*text)) {
            return;
        }
        const nlohmann::json progress = nlohmann::json::parse(*text, nullptr, false);
        if (progress.is_discarded()) {
            return;
        }
        const EngineProgress shown = engine_progress(progress);
        const std::string pct = std::to_string(shown.overall);
        std::string note = "Making on this computer \u00b7 ";
        note.append(shown.label).append(" \u00b7 ").append(pct).append("%");
        // The row and the status are touched only when the label or the percentage has changed.
        if (note == last_note_) {
            return;
        }
        set_upload_row(ctx_, key_, title_, UploadState::Making, shown.overall, note);
        report_status(ctx_, making_status(title_, shown.overall));
        last_note_ = std::move(note);
    }

    // Removes the out folder, so a failed render leaves no partial results to be taken for
    // finished ones. An error in removing it does not replace the failure being reported.
    EngineRun failed(std::string text) {
        std::error_code ec;
        fs::remove_all(jobdir_ / "out", ec);
        return {EngineRun::Failed{std::move(text)}};
    }

    Ctx& ctx_;
    const std::string& key_;
    const std::string& title_;
    const fs::path& jobdir_;
    std::string last_note_;
};

}  // namespace

EngineProgress engine_progress(const nlohmann::json& progress) {
    std::string stage;
    double pct = 0;
    if (progress.is_object()) {
        if (const auto found = progress.find("stage");
            found != progress.end() && found->is_string()) {
            stage = found->get<std::string>();
        }
        if (const auto found = progress.find("pct");
            found != progress.end() && found->is_number()) {
            pct = found->get<double>();
        }
    }
    // Stands for a missing or unknown stage: with both ends at 0 the overall value is 0 whatever
    // pct says.
    EngineStage chosen{"", "starting", 0, 0};
    for (const EngineStage& known : ENGINE_STAGES) {
        if (known.stage == stage) {
            chosen = known;
        }
    }
    // NaN is replaced first because clamp would let it through, and converting it to an integer is
    // undefined. As an example, a stage running from 20 to 80 with pct 25 gives 20 + 60 * 25 / 100
    // = 35.
    const double p = std::isnan(pct) ? 0.0 : std::clamp(pct, 0.0, 100.0);
    const double overall = std::round(chosen.from + (chosen.to - chosen.from) * p / 100.0);
    return {chosen.label, static_cast<std::uint8_t>(std::clamp(overall, 0.0, 255.0))};
}

unsigned engine_parts(unsigned processors) {
    if (processors == 0) {
        return 2;
    }
    // Half the processors, within 2 to 6: 1 gives 2, 8 gives 4 and 16 gives 6.
    return std::clamp(processors / 2, 2u, 6u);
}

unsigned processors_online() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell; that becomes 0, for which engine_parts picks 2.
    return count > 0 ? static_cast<unsigned>(count) : 0;
}

std::string making_status(const std::string& title, std::uint8_t pct) {
    return "Making \u201c" + title + "\u201d on this computer \u2014 " + std::to_string(pct) + "%";
}

std::string engine_log_tail(const fs::path& log) {
    // Enough bytes for 400 characters of up to four bytes each, and a broken
    // first sequence.
    constexpr std::uint64_t kTailBytes = kTailChars * 4 + 4;
    std::optional<std::string> read = read_job_file_tail(log, kTailBytes);
    if (!read) {
        return {};
    }
    std::string bytes = std::move(*read);
    // Only a read that filled the limit, 1604 bytes, can have begun inside a character; a shorter
    // one holds the log from its start.
    if (bytes.size() == kTailBytes) {
        // Begin at a character's first byte.
        std::size_t skip = 0;
        // A UTF-8 character has at most three continuation bytes, so more than that is broken text
        // and is left to lossy_utf8.
        while (skip < 3 && skip < bytes.size() &&
               (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) {
            ++skip;
        }
        bytes.erase(0, skip);
    }
    const std::string text = lossy_utf8(bytes);
    // Count characters back from the end.
    std::size_t chars = 0;
    std::size_t at = text.size();
    while (at > 0 && chars < kTailChars) {
        --at;
        // Only a character's first byte is counted, so the loop stops on one and the cut never
        // splits a character: a two-byte letter takes two steps but counts once.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            ++chars;
        }
    }
    return text.substr(at);
}

EngineRun run_engine(Ctx& ctx, const std::string& key, const std::string& title,
                     const fs::path& engine, const fs::path& jobdir) {
    return RenderRun(ctx, key, title, jobdir).run(engine);
}

}  // namespace qv

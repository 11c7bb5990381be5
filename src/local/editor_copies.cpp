/*
 * Runs the engine in its proxies mode and keeps one line of its output as a JSON file in the job
 * folder, which is later read back as an object. The run first ends any engine still at work in
 * that folder, then keeps its own group recorded on disk and its id in ctx while the child lives.
 * A failed run is logged and still reported as Ran; only a pause gives the other result.
 */
#include "local/editor_copies.h"

#include "base/text.h"
#include "context/ctx.h"
#include "local/child_process.h"
#include "local/engine_group.h"
#include "local/engine_run.h"
#include "local/job_files.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopiesFileLimit = 4 * 1024 * 1024;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Searches from the end, so the latest matching line wins: for the lines {"a":1} and then "done",
// "done" is passed over and {"a":1} is returned. The line is not parsed here, only its first
// non-blank character is looked at.
std::string editor_copies_line(std::string_view output) {
    const std::string text = lossy_utf8(output);
    std::string_view rest(text);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);  // the last line's own end, not an empty line after it
    }
    for (;;) {
        const std::size_t start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) {
            ++first;
        }
        if (first < line.size() && line[first] == '{') {
            return std::string(line);
        }
        if (start == std::string_view::npos) {
            return "{}";
        }
        rest = rest.substr(0, start);
    }
}

CopiesRun make_editor_copies(Ctx& ctx, const std::string& key, const std::string& title,
                             const fs::path& engine, const fs::path& jobdir) {
    set_upload_row(ctx, key, title, UploadState::Making, 92,
                   "Making on this computer \u00b7 preparing the editor copies");
    report_status(ctx, making_status(title, 92));
    if (end_left_engine_group(jobdir)) {
        log(ctx, key + ": ended an engine an earlier run left in " + path_text(jobdir));
    }
    // Recorded like the render, so that a pause, the exit handler and the
    // next start all find it.
    CaptureControl control;
    control.own_group = true;
    // The file serves a later start of the application, the id in ctx serves the exit handler of
    // this one.
    control.started = [&](pid_t pid) {
        remember_engine_group(jobdir, pid);
        *ctx.engine_pid.lock() = static_cast<std::uint32_t>(pid);
    };
    control.stop = [&] { return ctx.paused_flag->load(); };
    control.before_reap = [&] { *ctx.engine_pid.lock() = std::nullopt; };
    Result<CapturedRun> run =
        run_captured(engine, {"proxies", path_text(jobdir)}, std::nullopt, control);
    // A run that failed keeps its record, so the next end_left_engine_group can still look for
    // processes at work here.
    if (run) {
        forget_engine_group(jobdir);
    }
    // Tested before the exit, which a stopped run leaves unset.
    if (run && run->stopped) {
        set_upload_row(ctx, key, title, UploadState::Paused, 0,
                       "Paused \u2014 making starts again when you resume");
        return CopiesRun::Paused;
    }
    if (!run) {
        log(ctx, key + ": proxies skipped (" + run.error() + ")");
        return CopiesRun::Ran;
    }
    if (!run->exit.success()) {
        log(ctx, key + ": proxies skipped (" + exit_status_words(run->exit) + ")");
        return CopiesRun::Ran;
    }
    std::error_code ec;
    fs::create_directories(jobdir / "work", ec);
    // A failure to write is no reason to stop.
    (void)write_job_file(jobdir / "work" / "proxies.json", editor_copies_line(run->out));
    return CopiesRun::Ran;
}

nlohmann::json read_editor_copies(const fs::path& jobdir) {
    const std::optional<std::string> text =
        read_job_file(jobdir / "work" / "proxies.json", kCopiesFileLimit);
    if (!text || !is_valid_utf8(*text)) {
        return nlohmann::json::object();
    }
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so ends as the empty one.
    nlohmann::json copies = nlohmann::json::parse(*text, nullptr, false);
    return copies.is_object() ? copies : nlohmann::json::object();
}

}  // namespace qv

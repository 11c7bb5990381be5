/*
 * Holds the operations that threads share through Ctx: choosing the status line, keeping upload
 * rows, queueing files picked by hand and finding the watched folder. Lasting data lives in the
 * state store and is written by save, while rows and notices live in ui. Functions that need both
 * take one lock, release it, then take the other, because the two must never be held together.
 */
#include "context/ctx.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "zoom/upload_key.h"
#include "zoom/zoom_folder.h"

namespace qv {

// Members are initialised in the order they are declared, so paused_flag reads loaded before state
// moves it away. state is given this->data_dir because the parameter of the same name has already
// been moved from.
Ctx::Ctx(shell::Shell& app, std::filesystem::path data_dir,
         std::optional<std::string> watch_dir_override, std::string status_item, State loaded)
    : app(app),
      data_dir(std::move(data_dir)),
      watch_dir_override(std::move(watch_dir_override)),
      paused_flag(std::make_shared<std::atomic<bool>>(loaded.paused)),
      status_item(std::move(status_item)),
      state(this->data_dir, std::move(loaded)) {
    // Until a save succeeds again, nothing of this run would survive a restart.
    state.on_failing_changed([this] { status_notice(*this); });
}

CtxPtr registered_ctx(shell::Shell& app) {
    return std::static_pointer_cast<Ctx>(app.managed());
}

void log(const Ctx& ctx, std::string_view text) {
    write_log(ctx.data_dir, text);
}

// The first matching case wins: a failing save hides a pause, a pause hides the uploads, and among
// these a needed sign-in comes before being offline, and that before service trouble.
void status_notice(Ctx& ctx) {
    std::string line;
    if (ctx.state.save_failing()) {
        line = "Can't save Quorvella's state \u2014 check the disk";
    } else if (ctx.paused_flag->load()) {
        line = "Uploads paused";
    } else {
        // The flags are gathered in a block of their own so that the ui lock is released before
        // is_signed_in takes the state lock.
        bool account = false, offline = false, trouble = false;
        {
            auto ui = ctx.ui.lock();
            for (const auto& [key, row] : ui->uploads) {
                account = account || row.state == UploadState::Account;
                offline = offline || row.state == UploadState::Offline;
                trouble = trouble || row.state == UploadState::Trouble;
            }
        }
        if (account) {
            line = "Sign in again to finish an upload";
        } else if (offline) {
            line = "No internet \u2014 your uploads wait and continue by themselves";
        } else if (trouble) {
            line = std::string(SERVICE_HOST) + " is having trouble \u2014 your uploads wait";
        } else if (is_signed_in(ctx)) {
            line = "Waiting for your next Zoom recording";
        } else {
            line = "Sign in to upload your Zoom recordings";
        }
    }
    report_status(ctx, line);
}

void set_upload_row(Ctx& ctx, const std::string& key, const std::string& title, UploadState state,
                    std::uint8_t pct, const std::string& note) {
    auto ui = ctx.ui.lock();
    const auto old = ui->uploads.find(key);
    // An existing row keeps its first time when it is updated; everything else in it is replaced,
    // and the last two fields are emptied.
    const std::uint64_t at = old != ui->uploads.end() ? old->second.at : unix_now_secs();
    ui->uploads[key] = UploadRow{key, title, state, pct, note, at, std::nullopt, std::nullopt};
}

std::uint8_t upload_row_flag(Ctx& ctx, const std::string& key) {
    auto ui = ctx.ui.lock();
    const auto row = ui->uploads.find(key);
    // A missing row and a row at 0 give the same answer.
    return row != ui->uploads.end() ? row->second.pct : 0;
}

void pin_popover(Ctx& ctx) {
    ctx.ui.lock()->pinned = true;
}

void set_update_ready(Ctx& ctx, const std::string& version) {
    auto ui = ctx.ui.lock();
    ui->update_ready = version;
    // A note left from before would no longer fit the new version, so it goes under the same lock.
    ui->update_note.reset();
}

void record_local_job(Ctx& ctx, const std::string& key, const LocalJob& job) {
    auto state = ctx.state.lock();
    state->local[key] = job;
    state.save();
}

namespace {

bool has_video_extension(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name == "..") {
        return false;
    }
    // The extension includes its dot: "Talk.MP4" gives ".MP4" and matches once lower-cased, while
    // a file named just ".mp4" has no extension and is refused.
    const std::string dotted = name.extension().native();
    if (dotted.empty() || !is_valid_utf8(dotted)) {
        return false;
    }
    const std::string ext = ascii_lower(std::string_view(dotted).substr(1));
    return ext == "mp4" || ext == "mov" || ext == "m4v";
}

}  // namespace

// Returns how many paths were newly queued. Files already done or already waiting are passed over
// silently; anything that is not an existing video file is logged.
std::size_t queue_paths(Ctx& ctx, std::vector<std::filesystem::path> paths) {
    std::size_t count = 0;
    for (auto& path : paths) {
        std::error_code ec;
        // The error_code form does not throw, so an unreadable path is skipped and the rest of the
        // list still gets its turn.
        if (!has_video_extension(path) || !std::filesystem::is_regular_file(path, ec) || ec) {
            log(ctx, "not a video, ignored: " + path_text(path));
            continue;
        }
        const std::string key = upload_key(path);
        if (ctx.state.lock()->done.contains(key)) {
            continue;
        }
        {
            auto queue = ctx.manual_queue.lock();
            if (std::find(queue->begin(), queue->end(), path) != queue->end()) {
                continue;
            }
        }
        set_upload_row(ctx, key, path_text(path.filename()), UploadState::Waiting, 0, "Queued");
        log(ctx, "queued by hand: " + key);
        {
            auto state = ctx.state.lock();
            // The key may already be in the list without its path being in the queue, so it is not
            // added twice.
            if (std::find(state->manual.begin(), state->manual.end(), key) == state->manual.end()) {
                state->manual.push_back(key);
            }
            state.save();
        }
        // The path goes in last, so whoever takes it from the queue finds its row and its stored
        // key already there.
        ctx.manual_queue.lock()->push_back(std::move(path));
        ++count;
    }
    return count;
}

// Worked out afresh on each call, so a newly chosen folder counts from the next one. The override
// beats the user's choice, then comes Zoom's default folder, and last the current directory.
std::filesystem::path effective_watch_dir(Ctx& ctx) {
    if (ctx.watch_dir_override) {
        return *ctx.watch_dir_override;
    }
    if (auto chosen = ctx.state.lock()->watch_dir) {
        return *chosen;
    }
    if (auto zoom = default_zoom_folder()) {
        return *zoom;
    }
    return ".";
}

bool is_signed_in(Ctx& ctx) {
    return ctx.state.lock()->session.has_value();
}

std::string display_path(const std::filesystem::path& path) {
    const std::string text = path_text(path);
    const auto home = home_dir();
    if (!home) {
        return text;
    }
    // By components, so /home/teacher2 does not count as lying in /home/teacher.
    auto p = path.begin();
    for (auto h = home->begin(); h != home->end(); ++h) {
        if (h->empty() && std::next(h) == home->end()) {
            break;  // a home given with a trailing "/"
        }
        // A path that ends before the home folder does, such as "/home", is no match either.
        if (p == path.end() || *p != *h) {
            return text;
        }
        ++p;
    }
    std::string rest;
    for (; p != path.end(); ++p) {
        // A trailing "/" shows up as an empty last component and would add a second slash.
        if (p->empty()) {
            continue;
        }
        rest += '/';
        rest += path_text(*p);
    }
    return "~" + rest;
}

std::vector<std::filesystem::path> sorted_media_files(const std::filesystem::path& folder,
                                                      const std::filesystem::path& file) {
    if (folder == file) {
        return {file};
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec) || ec) {
        return {file};
    }
    // The scan's result is used as it is, without checking that it contains the given file.
    auto found = scan_media_files(folder);
    if (found.empty()) {
        return {file};
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace qv

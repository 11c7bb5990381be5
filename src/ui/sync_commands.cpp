/*
 * Carries out page requests, mostly by handing them to the sign-in, dialog, update and browser
 * helpers. The commands with work of their own either change shared state under its lock or check
 * an address or path before it reaches the shell. Each lock lasts for one statement or block, so
 * upload_as_new takes State, UiState and the retry list in turn and never two together.
 */
#include "ui/sync_commands.h"
#include "ui/pause.h"

#include <system_error>
#include <utility>

#include "api/sign_in.h"
#include "base/text.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "records/records.h"
#include "ui/dialogs.h"
#include "ui/page_events.h"
#include "updates/update_check.h"

namespace qv::commands {
namespace {

// The first n characters of a UTF-8 text, cut without a mark.
std::string first_chars(const std::string& text, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where
    // character n+1 starts, so none is split: with n = 1, "éa" gives "é", both bytes of it.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && chars++ == n) {
            return text.substr(0, i);
        }
    }
    return text;
}

}  // namespace

void sign_in(const std::shared_ptr<Ctx>& ctx) {
    start_sign_in(ctx);
}

void sign_out(Ctx& ctx) {
    sign_out_now(ctx);
}

void toggle_pause(Ctx& ctx) {
    flip_pause(ctx);
}

void change_folder(const std::shared_ptr<Ctx>& ctx) {
    choose_watch_folder(ctx);
}

void set_autostart(Ctx& ctx, bool on) {
    apply_autostart(ctx, on);
}

void pick_files(const std::shared_ptr<Ctx>& ctx) {
    pick_video_files(ctx);
}

void check_updates(const std::shared_ptr<Ctx>& ctx) {
    start_update_check(ctx, true);
}

void open_lesson_in_app(shell::Shell& app, const std::string& lesson_id) {
    select_lesson_in_main(app, lesson_id);
}

void quit(shell::Shell& app) {
    confirm_quit(app);
}

void restart(shell::Shell& app) {
    confirm_restart(app);
}

void open_lesson(Ctx& ctx, const std::string& lesson_id) {
    open_on_web(ctx.app, lesson_page_url(lesson_id));
}

void open_editor_in_browser(Ctx& ctx, const std::string& lesson_id) {
    open_on_web(ctx.app, lesson_page_url(lesson_id) + "/edit");
}

void publish(Ctx& ctx, const std::string& lesson_id) {
    open_on_web(ctx.app, lesson_page_url(lesson_id) + "#publish");
}

void open_dashboard(Ctx& ctx) {
    open_on_web(ctx.app, api_base() + "/dashboard");
}

// Deletes nothing itself; it logs the step and opens the settings page.
void delete_account(Ctx& ctx) {
    log(ctx, "opening account deletion on " + std::string(SERVICE_HOST));
    open_on_web(ctx.app, api_base() + "/settings#delete");
}

bool is_service_address(const std::string& url, const std::string& base) {
    if (!url.starts_with(base)) {
        return false;
    }
    // A bare prefix would let "https://host.evil.example" or
    // "https://host@evil.example" through.
    if (url.size() == base.size()) {
        // The base alone is accepted here, since the character test below would refuse it.
        return true;
    }
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

void open_url(Ctx& ctx, const std::string& url) {
    if (is_service_address(url, api_base())) {
        open_on_web(ctx.app, url);
    }
}

void reveal(shell::Shell& app, const std::filesystem::path& path) {
    // The fallback of a reveal opens the parent with its default program, so
    // that parent must be a folder, never a file a page chose.
    std::error_code ec;
    // With the error_code form a failed lookup does not throw and counts as no folder.
    if (!path.is_absolute() || !std::filesystem::is_directory(path.parent_path(), ec)) {
        return;
    }
    (void)app.reveal_path(path);
}

void open_privacy(Ctx& ctx) {
#ifdef __APPLE__
    (void)ctx.app.open_url(
        "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders");
#else
    std::filesystem::path folder = effective_watch_dir(ctx);
    std::error_code ec;
    // Climbs until a folder exists: with /a/b/c and /a/b missing it stops at /a. A root is its own
    // parent, which ends the climb; a relative path can run down to empty.
    while (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder) {
            return;
        }
        folder = parent;
    }
    if (!folder.empty() && folder.is_absolute()) {
        (void)ctx.app.open_path(folder);
    }
#endif
}

void hide(shell::Shell& app) {
    if (app.window_exists("popover")) {
        (void)app.hide("popover");
    }
}

void set_pinned(Ctx& ctx, bool on) {
    ctx.ui.lock()->pinned = on;
}

void popover_opened(Ctx& ctx) {
    // The lock ends with this statement, before the notify, so a woken thread does not find it
    // held here.
    ctx.ui.lock()->lesson_ready = false;
    LESSONS_WAKE.notify();
}

// Reads and clears under one lock, so each stored selection is handed out once.
std::optional<std::string> take_pending_select(Ctx& ctx) {
    auto ui = ctx.ui.lock();
    return std::exchange(ui->pending_select, std::nullopt);
}

void retry(Ctx& ctx, const std::string& key) {
    ctx.retry_now.lock()->insert(key);
}

// The order matters: the entry is reset and saved before the key joins retry_now, so a retry
// started by that key finds the fresh entry and not the old upload address.
void upload_as_new(Ctx& ctx, const std::string& key) {
    log(ctx, key + ": starting a fresh upload");
    {
        auto state = ctx.state.lock();
        // A key without an entry is not an error; its row is still set to waiting and the retry
        // requested.
        if (const auto found = state->inflight.find(key); found != state->inflight.end()) {
            found->second.tus_url.reset();
            found->second.uploaded = false;
            found->second.fresh = true;
        }
        state.save();
    }
    // set_upload_row takes a title, so the present one is read first; it stays empty if the row is
    // gone.
    std::string title;
    {
        auto ui = ctx.ui.lock();
        if (const auto row = ui->uploads.find(key); row != ui->uploads.end()) {
            title = row->second.title;
        }
    }
    set_upload_row(ctx, key, title, UploadState::Waiting, 0, "Starting a fresh upload\u2026");
    ctx.retry_now.lock()->insert(key);
}

// first_chars counts characters by their UTF-8 lead bytes, so the text is converted before the
// cut.
void js_error(Ctx& ctx, const std::string& message) {
    // The log escapes control characters, so a page cannot forge a line.
    log(ctx, "page error: " + first_chars(lossy_utf8(message), PAGE_ERROR_CHARS));
}

}  // namespace qv::commands

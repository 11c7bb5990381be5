/*
 * Carries out the small dialog and system requests of the interface. Picker callbacks hold the
 * context weakly, because a dialog can be answered after the context is gone; the answer is then
 * dropped. A chosen folder goes through store_chosen_folder, which saves it before the tray menu
 * is rebuilt. Leaving the application passes through confirm_exit, which reads the upload rows and
 * the saved state under separate locks and asks only while work is running.
 */
#include "ui/dialogs.h"

#include "base/platform_words.h"
#include "base/text.h"
#include "context/ctx.h"
#include "records/records.h"
#include "ui/tray_menu.h"

namespace qv {

void pick_video_files(const std::shared_ptr<Ctx>& ctx) {
    shell::FileDialogSpec spec;
    spec.filters = {{"Videos", {"mp4", "mov", "m4v"}}};
    spec.multiple = true;
    std::weak_ptr<Ctx> weak = ctx;
    ctx->app.pick_files(spec, [weak](std::optional<std::vector<std::filesystem::path>> files) {
        auto ctx = weak.lock();
        if (ctx && files && !files->empty()) {
            queue_paths(*ctx, std::move(*files));
        }
    });
}

void choose_watch_folder(const std::shared_ptr<Ctx>& ctx) {
    shell::FolderDialogSpec spec;
    spec.title = "Choose your Zoom folder";
    spec.directory = effective_watch_dir(*ctx);
    std::weak_ptr<Ctx> weak = ctx;
    ctx->app.pick_folder(spec, [weak](std::optional<std::filesystem::path> folder) {
        if (auto ctx = weak.lock()) {
            store_chosen_folder(*ctx, folder);
        }
    });
}

void store_chosen_folder(Ctx& ctx, const std::optional<std::filesystem::path>& chosen) {
    if (!chosen || chosen->empty()) {
        return;
    }
    const std::string text = path_text(*chosen);
    {
        // The change and its save share one lock, so no other holder can alter the state between
        // them. The scope ends before the menu is rebuilt.
        auto state = ctx.state.lock();
        state->watch_dir = text;
        state.save();
    }
    log(ctx, "watch folder changed to " + text);
    build_tray_menu(ctx);
}

// A failed query reads as off, so callers cannot tell it from a real off.
bool autostart_enabled(shell::Shell& app) {
    const auto enabled = app.autostart_enabled();
    return enabled.ok() && *enabled;
}

// A failure is logged and not returned: turning it on with the error "denied" logs `open at login:
// true (Err("denied"))`. The menu is rebuilt in both cases.
void apply_autostart(Ctx& ctx, bool on) {
    const auto done = on ? ctx.app.autostart_enable() : ctx.app.autostart_disable();
    const std::string outcome = done ? "Ok(())" : "Err(\"" + done.error() + "\")";
    log(ctx, std::string("open at login: ") + (on ? "true" : "false") + " (" + outcome + ")");
    build_tray_menu(ctx);
}

void open_on_web(shell::Shell& app, const std::string& url) {
    // The address may carry a sign-in code: it is not logged.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return;
    }
    (void)app.open_url(url);
}

std::string lesson_page_url(const std::string& lesson_id) {
    return api_base() + "/jobs/" + percent_encode(lesson_id);
}

void confirm_exit(shell::Shell& app, ExitVerb verb) {
    const std::string verb_text = verb == ExitVerb::Quit ? "Quit" : "Restart";
    // Holds the shell by reference and may run after confirm_exit has returned, so the shell must
    // outlive the dialog.
    auto finish = [&app, verb] {
        if (verb == ExitVerb::Quit) {
            app.exit(0);
        } else {
            app.restart();
        }
    };
    auto ctx = registered_ctx(app);
    if (!ctx) {
        finish();
        return;
    }
    // A copy of the first active row, so the lock is not held while the dialog is put together.
    std::optional<UploadRow> running;
    {
        auto ui = ctx->ui.lock();
        for (const auto& [key, row] : ui->uploads) {
            if (row.state == UploadState::Making || row.state == UploadState::Uploading) {
                running = row;
                break;
            }
        }
    }
    // Asking needs both an active row and the busy flag; if either is absent, the exit goes ahead
    // at once.
    if (!running || !ctx->recording_busy.load()) {
        finish();
        return;
    }
    shell::MessageDialogSpec spec;
    // The buttons are turned round: OK keeps the work going and cancel carries out the exit.
    spec.cancel_label = verb_text;
    const std::string pct = std::to_string(running->pct);
    if (running->state == UploadState::Making) {
        spec.title = "Quorvella is making a lesson";
        spec.message = platform_words("A lesson is being made on this Mac (" + pct + "% done). " +
                                      verb_text + " anyway? It starts again next time.");
        spec.ok_label = "Keep Making";
    } else {
        bool resumable = false;
        {
            auto state = ctx->state.lock();
            const auto record = state->inflight.find(running->key);
            // Continuing needs an in-flight record with tus_url set; without either, the message
            // announces a new start.
            resumable = record != state->inflight.end() && record->second.tus_url.has_value();
        }
        spec.title = "Quorvella is uploading";
        spec.message = "An upload is " + pct + "% done. " + verb_text + " anyway? " +
                       (resumable ? "It will continue from here next time."
                                  : "It will start again next time.");
        spec.ok_label = "Keep Uploading";
    }
    app.message_dialog(spec, [finish](bool ok_pressed) {
        if (!ok_pressed) {
            finish();
        }
    });
}

}  // namespace qv

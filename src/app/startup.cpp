#include "app/startup.h"

#include <sys/stat.h>

#include <optional>

#include "app/reports_wiring.h"
#include "app/tray_advice.h"
#include "base/env.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/version.h"
#include "context/ctx.h"
#include "lessons/deep_links.h"
#include "lessons/lessons_poll.h"
#include "local/engine_group.h"
#include "records/records.h"
#include "store/state.h"
#include "ui/app_menu.h"
#include "ui/dispatcher.h"
#include "ui/tray_menu.h"
#include "ui/tray_status.h"
#include "ui/windows.h"
#include "updates/update_check.h"
#include "watcher/pipeline.h"
#include "watcher/scanner.h"

namespace qv {

int run(shell::Shell& shell, const std::vector<std::string>& args) {
    if (!shell.acquire_single_instance(args)) {
        return 0;
    }
    shell.set_second_instance_handler([&shell](std::vector<std::string> argv, std::string cwd) {
        on_second_instance(shell, argv, cwd);
    });
    shell.set_invoke_handler([&shell](shell::InvokeRequest request) {
        return invoke_handler(shell, std::move(request));
    });
    // The shortcut is registered before the data folder is known; what
    // becomes of it is logged once setup has a log to write to.
    auto advice = std::make_shared<TrayAdvice>();
    shell.set_setup([advice](shell::Shell& app) { return app_setup(app, advice); });
    shell.set_run_event_handler([&shell](shell::RunEvent& event) { on_run_event(shell, event); });
    shell.register_global_shortcut(
        kGlobalShortcut,
        [&shell](shell::KeyState state) { popover_shortcut_handler(shell, state); },
        [advice](const Result<void>& bound) { advice->shortcut_bound(bound); });
    return shell.run_event_loop();
}

std::optional<std::string> deep_link_payload(const std::vector<std::string>& urls) {
    // A link that is not valid UTF-8 cannot be a text of the payload; the
    // whole opening goes, as an unreadable payload would.
    for (const auto& url : urls) {
        if (!is_valid_utf8(url)) {
            return std::nullopt;
        }
    }
    return nlohmann::json(urls).dump();
}

Result<std::filesystem::path> resolve_data_dir(shell::Shell& app) {
    if (auto dir = env_text("QUORVELLA_DATA_DIR")) {
        return std::filesystem::path(*dir);
    }
    return app.app_data_dir();
}

void create_data_dir(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return;  // the working folder
    }
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    ::mkdir(dir.c_str(), 0700);
}

Result<void> app_setup(shell::Shell& app) {
    auto advice = std::make_shared<TrayAdvice>();
    advice->shortcut_bound({});
    return app_setup(app, advice);
}

Result<void> app_setup(shell::Shell& app, const std::shared_ptr<TrayAdvice>& advice) {
    (void)app.set_activation_policy(shell::ActivationPolicy::Accessory);
    install_app_menu(app);

    auto data_dir = resolve_data_dir(app);
    if (!data_dir) {
        return fail(data_dir.error());
    }
    create_data_dir(*data_dir);
    app.use_data_dir(*data_dir);
    State state = load_state(*data_dir);

    shell::MenuEntry status_item;
    status_item.kind = shell::MenuEntry::Kind::Persistent;
    status_item.id = "status";
    status_item.text = "Starting\u2026";
    status_item.enabled = false;
    if (auto made = app.create_persistent_item(status_item); !made) {
        return made;
    }

    auto ctx = std::make_shared<Ctx>(app, *data_dir, env_text("QUORVELLA_WATCH_DIR"),
                                     status_item.id, std::move(state));
    wire_reports(*ctx);
    app.manage(ctx);

    status_notice(*ctx);
    const std::filesystem::path watching = effective_watch_dir(*ctx);
    log(*ctx, "Quorvella " + std::string(kVersion) + " started; watching " + path_text(watching) +
                  "; api " + api_base());
    advice->log_to(ctx);
    // After an update the entry still names the old version's texts.
    refresh_desktop_entry(*ctx, "/proc/self/exe");

    if (auto made = create_popover_window(app, ctx); !made) {
        return made;
    }

    // Links the application is opened with, at start and by later launches.
    app.set_open_urls_handler([ctx](const std::vector<std::string>& urls) {
        if (auto payload = deep_link_payload(urls)) {
            on_deep_link(ctx, *payload);
        }
    });

    // Welcome decision.
    bool signed_in = false, onboarded = false;
    {
        auto s = ctx->state.lock();
        signed_in = s->session.has_value();
        onboarded = s->onboarded;
    }
    if (!signed_in && !onboarded) {
        open_welcome_window(app);
    } else if (signed_in && !onboarded) {
        auto s = ctx->state.lock();
        s->onboarded = true;
        s.save();
    } else if (env_flag("QUORVELLA_SHOW_WELCOME")) {
        open_welcome_window(app);
    }

    app.set_tray_host_handler([advice] { advice->tray_host_appeared(); });
    if (auto made = create_tray_icon(app); !made) {
        return made;
    }
    advice->tray_checked(app.tray_host_available());
    build_tray_menu(*ctx);

    if (env_flag("QUORVELLA_OPEN_POPOVER")) {
        pin_popover(*ctx);
        toggle_popover(app, PopoverMode::Other);
    }

    // The background tasks run until the process ends; nobody waits for them.
    spawn_task("watch folder", [ctx] { watch_folder(ctx, handle_recording); });
    spawn_task("tray status", [ctx] { tray_icon_task(ctx); });
    spawn_task("lessons poll", [ctx] { lessons_poll(ctx); });
    spawn_task("update schedule", [ctx] { update_schedule(ctx); });
    return {};
}

void on_run_event(shell::Shell& app, shell::RunEvent& event) {
    using K = shell::RunEvent::Kind;
    switch (event.kind) {
        case K::ExitRequested:
            if (!event.exit_code) {
                event.prevent_exit = true;  // the last window closed: keep the tray
            }
            break;
        case K::Exit: {
            auto ctx = registered_ctx(app);
            if (!ctx) {
                break;
            }
            // The whole group: SIGTERM, and SIGKILL for what ignores it.
            end_running_engine(*ctx);
            // Waits for a save under way and writes one still waiting, so
            // the process never ends in the middle of writing state.json
            // nor before a change saved is there.
            ctx->state.flush();
            break;
        }
        case K::Reopen:
            toggle_popover(app, PopoverMode::Other);
            break;
        case K::Ready:
            break;
    }
}

void on_second_instance(shell::Shell& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
    (void)args;
    (void)cwd;
    toggle_popover(app, PopoverMode::Other);
}

void popover_shortcut_handler(shell::Shell& app, shell::KeyState state) {
    if (state == shell::KeyState::Pressed) {
        toggle_popover(app, PopoverMode::Other);
    }
}

}  // namespace qv

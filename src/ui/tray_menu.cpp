/*
 * Keeps the tray icon and its menu, and turns menu choices and clicks into actions.
 * build_tray_menu goes to the main thread, where build_now reads the current values and replaces
 * the menu only if their signature differs from the stored one. The ids set in menu_entries come
 * back to on_tray_menu through the listener that create_tray_icon adds, so an id has to change in
 * both places. The status text is not in the signature, because that item is updated on its own.
 */
#include "ui/tray_menu.h"
#include "ui/pause.h"

#include "api/sign_in.h"
#include "base/text.h"
#include "base/version.h"
#include "context/ctx.h"
#include "records/records.h"
#include "ui/dialogs.h"
#include "ui/lesson_line.h"
#include "ui/tray_icons.h"
#include "ui/windows.h"
#include "updates/update_check.h"

namespace qv {
namespace {

using shell::menu_item;
using shell::menu_separator;
using shell::MenuEntry;

// The changeable values the menu is built from. One added here must also go into signature(), or a
// change to it alone would leave the old menu in place.
struct MenuValues {
    std::optional<std::string> account;
    bool paused = false;
    std::vector<std::pair<std::string, std::string>> lessons;  // id, item text
    std::optional<std::string> update;
    bool autostart = false;
    std::string folder;

    // Absent values are written with a marker no present value can have.
    std::string signature() const {
        std::string s = account ? "a:" + *account : "-";
        s += paused ? "|p" : "|r";
        for (const auto& [id, text] : lessons) {
            // The length keeps id and text apart: id "ab" with text "c" gives "2:abc", while id
            // "a" with text "bc" gives "1:abc".
            s += "|l:" + std::to_string(id.size()) + ":" + id + text;
        }
        s += update ? "|u:" + *update : "|-";
        s += autostart ? "|s" : "|n";
        s += "|" + folder;
        return s;
    }
};

// Takes State and UiState in turn, and calls the autostart and folder helpers with neither held.
MenuValues read_values(Ctx& ctx) {
    MenuValues values;
    {
        auto state = ctx.state.lock();
        if (state->session) {
            // A session without an email still counts as an account, so the item reads "Sign out
            // (signed in)".
            values.account = state->session->email.value_or("signed in");
        }
        // Read under the State lock because flip_pause changes the flag under it.
        values.paused = ctx.paused_flag->load();
    }
    {
        auto ui = ctx.ui.lock();
        values.update = ui->update_ready;
        // Takes the first five in stored order; no sorting happens here.
        for (std::size_t i = 0; i < ui->lessons.size() && i < 5; ++i) {
            const Lesson& lesson = ui->lessons[i];
            values.lessons.emplace_back(
                lesson.id, truncate_chars(lesson.title, 34) + " \u2014 " + lesson_line(lesson));
        }
    }
    values.autostart = autostart_enabled(ctx.app);
    values.folder = display_path(effective_watch_dir(ctx));
    return values;
}

std::vector<MenuEntry> menu_entries(const Ctx& ctx, const MenuValues& values) {
    std::vector<MenuEntry> menu;
    // Refers to the existing status item by id, so the text set by the status line code survives a
    // rebuild.
    MenuEntry status;
    status.kind = MenuEntry::Kind::Persistent;
    status.id = ctx.status_item;
    menu.push_back(status);
    if (values.update) {
        menu.push_back(menu_item("restart", "Restart to update to " + *values.update));
    }
    menu.push_back(menu_separator());
    if (!values.lessons.empty()) {
        // A heading only: its id, like "folder" below, has no branch in on_tray_menu.
        menu.push_back(menu_item("lessons-h", "Recent lessons", {}, false));
        for (const auto& [id, text] : values.lessons) {
            menu.push_back(menu_item("lesson:" + id, text));
        }
        menu.push_back(menu_separator());
    }
    menu.push_back(menu_item("main", "Open Quorvella"));
    menu.push_back(menu_item("popover", "Quick look", "Alt+Cmd+L"));
    menu.push_back(menu_item("upload", "Upload a video\u2026"));
    menu.push_back(menu_item("site", "Open my lessons on the web"));
    menu.push_back(menu_separator());
    // One id serves both texts; on_tray_menu decides between signing in and out when the item is
    // chosen.
    menu.push_back(menu_item(
        "account", values.account ? "Sign out (" + *values.account + ")" : "Sign in\u2026"));
    menu.push_back(menu_item("folder", "Watching: " + values.folder, {}, false));
    menu.push_back(menu_item("change", "Change folder\u2026"));
    menu.push_back(menu_item("pause", values.paused ? "Resume uploads" : "Pause uploads"));
    MenuEntry autostart = menu_item("autostart", "Open at login");
    autostart.kind = MenuEntry::Kind::Check;
    autostart.checked = values.autostart;
    menu.push_back(autostart);
    menu.push_back(menu_separator());
    menu.push_back(menu_item("updates", "Check for updates"));
    menu.push_back(menu_item("log", "Show log"));
    menu.push_back(menu_item("welcome", "Setup guide"));
    menu.push_back(menu_item("about", about_item_text()));
    menu.push_back(menu_item("quit", "Quit Quorvella"));
    return menu;
}

void build_now(Ctx& ctx) {
    const MenuValues values = read_values(ctx);
    const std::string signature = values.signature();
    {
        // Comparing and storing happen under one lock, which is released before the menu is set or
        // an error logged.
        auto ui = ctx.ui.lock();
        if (ui->menu_signature == signature) {
            return;
        }
        ui->menu_signature = signature;
    }
    if (const auto attached = ctx.app.set_tray_menu(kTrayId, menu_entries(ctx, values));
        !attached) {
        log(ctx, "menu: " + attached.error());
    }
}

}  // namespace

// Fails before the listener is added if the picture is missing. Both callbacks hold app by
// reference, so it must outlive the tray.
Result<void> create_tray_icon(shell::Shell& app) {
    auto picture = tray_icon_png("idle");
    if (!picture) {
        return fail("the tray picture is missing");
    }
    shell::TraySpec spec;
    spec.id = kTrayId;
    spec.png = std::move(*picture);
    // On macOS a template image is drawn from its alpha channel in the colour the menu bar needs.
    spec.icon_as_template = true;
    spec.tooltip = "Quorvella";
    // The left click is kept for the popover, which on_tray_click toggles.
    spec.show_menu_on_left_click = false;
    app.add_menu_event_listener([&app](const std::string& id) { on_tray_menu(app, id); });
    return app.create_tray(spec,
                           [&app](const shell::TrayEvent& event) { on_tray_click(app, event); });
}

void build_tray_menu(Ctx& ctx) {
    ctx.app.run_on_main([&ctx] { build_now(ctx); });
}

std::string about_item_text() {
    // Built in one piece: GCC 12 reads the append to a short temporary as
    // an out-of-bounds copy (-Warray-bounds).
    return std::string("About Quorvella ").append(kVersion);
}

void on_tray_menu(shell::Shell& app, const std::string& id) {
    // Ids with this prefix are not handled here, so they leave before the context is looked up.
    if (id.starts_with("m:")) {
        return;
    }
    auto ctx = registered_ctx(app);
    // Until a Ctx is registered, choices are ignored.
    if (!ctx) {
        return;
    }
    // The prefix is 7 characters long, so "lesson:abc" opens the page of "abc".
    if (id.size() >= 7 && id.starts_with("lesson:")) {
        open_on_web(app, lesson_page_url(id.substr(7)));
    } else if (id == "log") {
        (void)app.open_path(ctx->data_dir / "quorvella.log");
    } else if (id == "main") {
        open_main_window_task(app, std::nullopt);
    } else if (id == "site") {
        open_on_web(app, api_base() + "/dashboard");
    } else if (id == "quit") {
        confirm_quit(app);
    } else if (id == "pause") {
        flip_pause(*ctx);
    } else if (id == "about") {
        open_about_window_task(app);
    } else if (id == "change") {
        choose_watch_folder(ctx);
    } else if (id == "upload") {
        pick_video_files(ctx);
    } else if (id == "popover") {
        toggle_popover(app, PopoverMode::Other);
    } else if (id == "account") {
        // Asks for the present state and not the item's text, which may be older.
        if (is_signed_in(*ctx)) {
            sign_out_now(*ctx);
        } else {
            start_sign_in(ctx);
        }
    } else if (id == "welcome") {
        open_welcome_window_task(app);
    } else if (id == "updates") {
        start_update_check(ctx, true);
    } else if (id == "restart") {
        confirm_restart(app);
    } else if (id == "autostart") {
        // Flips the setting as it is now, whatever tick the menu shows.
        apply_autostart(*ctx, !autostart_enabled(app));
    }
}

void on_tray_click(shell::Shell& app, const shell::TrayEvent& event) {
    using shell::TrayEvent;
    // Acts on the release alone; reacting to press and release would toggle the popover twice for
    // one click.
    if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
        event.state == TrayEvent::ButtonState::Up) {
        toggle_popover(app, PopoverMode::TrayClick);
    }
}

}  // namespace qv

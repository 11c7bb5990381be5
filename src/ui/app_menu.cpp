/*
 * Builds the menu bar and turns each click on it into an action. Item ids start with "m:";
 * on_menu_event lets those through to on_menu, which first serves the app-wide items such as quit
 * and help whatever window is in front. The other items lose the prefix and are routed by the
 * focused window: the popover or the main window gets them as a "menu" event, while an editor
 * window has its web and download items carried out here through editor_action.
 */
#include "ui/app_menu.h"
#include "ui/status_line.h"

#include "base/tasks.h"
#include "context/ctx.h"
#include "lessons/downloads.h"
#include "records/records.h"
#include "ui/dialogs.h"
#include "ui/windows.h"
#include "updates/update_check.h"

namespace qv {
namespace {

using shell::menu_item;
using shell::menu_separator;
using shell::MenuEntry;

// The text of such an entry holds the name of a built-in action, such as close_window, not a label
// to show.
MenuEntry predefined(std::string which) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::Predefined;
    entry.text = std::move(which);
    return entry;
}

MenuEntry submenu(std::string text, std::vector<MenuEntry> items) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::Submenu;
    entry.text = std::move(text);
    entry.items = std::move(items);
    return entry;
}

// The label is the editor window's own label, and ui->editor_lessons maps it to a lesson id.
// Nothing happens until a context is registered.
void editor_action(shell::Shell& app, const std::string& label, const std::string& rest) {
    auto ctx = registered_ctx(app);
    if (!ctx) {
        return;
    }
    std::optional<std::string> lesson;
    {
        // The id is copied out in this block so that the lock is free before the log, the status
        // line or a download runs. Using find keeps an unknown label from being added to the map.
        auto ui = ctx->ui.lock();
        const auto found = ui->editor_lessons.find(label);
        if (found != ui->editor_lessons.end()) {
            lesson = found->second;
        }
    }
    if (!lesson) {
        log(*ctx, "menu " + rest + ": no lesson known for " + label);
        set_status_line(
            *ctx, "This editor window's lesson isn't known \u2014 open it again from Lessons");
        return;
    }
    if (rest == "download") {
        // The task holds its own copies of the context handle and the id, because it can still be
        // running after this function has returned.
        spawn_task("download from menu", [ctx, id = *lesson] { download_from_menu(ctx, id); });
    } else {
        open_on_web(app, lesson_page_url(*lesson));
    }
}

}  // namespace

// The ids are a contract with on_menu: one without a branch of its own there is sent on to a
// window without its "m:".
std::vector<MenuEntry> app_menu_entries() {
    // Services, Hide, Hide Others and Show All exist only on macOS.
    return {
        submenu("Quorvella", {menu_item("m:about", "About Quorvella"),
                              menu_item("m:updates", "Check for Updates\u2026"), menu_separator(),
                              menu_item("m:quit", "Quit Quorvella", "CmdOrCtrl+Q")}),
        submenu("File", {menu_item("m:upload", "Upload a Video\u2026", "CmdOrCtrl+U"),
                         menu_separator(), predefined("close_window")}),
        submenu("Edit",
                {predefined("undo"), predefined("redo"), menu_separator(), predefined("cut"),
                 predefined("copy"), predefined("paste"), predefined("select_all"),
                 menu_separator(), menu_item("m:find", "Find\u2026", "CmdOrCtrl+F")}),
        submenu("View", {menu_item("m:view:lessons", "Lessons", "CmdOrCtrl+1"),
                         menu_item("m:view:uploads", "Uploads", "CmdOrCtrl+2"),
                         menu_item("m:view:folder", "Zoom Folder", "CmdOrCtrl+3"), menu_separator(),
                         predefined("fullscreen")}),
        submenu("Lesson", {menu_item("m:edit", "Edit", "CmdOrCtrl+E"),
                           menu_item("m:download", "Download MP4", "CmdOrCtrl+D"),
                           menu_item("m:share", "Share Link\u2026", "CmdOrCtrl+Shift+C"),
                           menu_item("m:web", "Open on the Web", "CmdOrCtrl+Enter")}),
        submenu("Window", {predefined("minimize"), predefined("zoom"), menu_separator(),
                           menu_item("m:main", "Quorvella", "CmdOrCtrl+0")}),
        submenu("Help", {menu_item("m:help", "Quorvella Help")}),
    };
}

// The listener is added whichever menu was set. It keeps a reference to the shell, so the shell
// must outlive it.
void install_app_menu(shell::Shell& app) {
    if (!app.set_app_menu(app_menu_entries())) {
        (void)app.set_default_app_menu();
    }
    app.add_menu_event_listener([&app](const std::string& id) { on_menu_event(app, id); });
}

void on_menu_event(shell::Shell& app, const std::string& id) {
    if (id.size() >= 2 && id.starts_with("m:")) {
        on_menu(app, id);
    }
}

void on_menu(shell::Shell& app, const std::string& id) {
    if (id == "m:quit") {
        confirm_quit(app);
        return;
    }
    if (id == "m:main") {
        open_main_window_task(app, std::nullopt);
        return;
    }
    if (id == "m:help") {
        open_on_web(app, api_base() + "/guide");
        return;
    }
    if (id == "m:about") {
        open_about_window_task(app);
        return;
    }
    if (id == "m:upload") {
        // Without a registered context the click is dropped; it still returns here, so no window
        // receives the item.
        if (auto ctx = registered_ctx(app)) {
            pick_video_files(ctx);
        }
        return;
    }
    if (id == "m:updates") {
        if (auto ctx = registered_ctx(app)) {
            start_update_check(ctx, true);
        }
        return;
    }

    // "m:view:uploads" becomes "view:uploads". An id shorter than two characters would make substr
    // throw, which the prefix test in on_menu_event rules out.
    const std::string rest = id.substr(2);
    std::optional<std::string> front;
    for (const auto& window : app.windows()) {
        // A window whose focus is unknown counts as not focused, so front can stay empty.
        if (window.focused.value_or(false)) {
            front = window.label;
            break;
        }
    }
    const bool lesson_item =
        rest == "edit" || rest == "find" || rest == "share" || rest == "web" || rest == "download";
    // The view items skip this block, so they go to the main window even when an editor is in
    // front.
    if (lesson_item && front) {
        if (*front == "popover") {
            // Find is not sent to the popover; it falls through to the main window below.
            if (rest != "find") {
                (void)app.emit_to("popover", "menu", rest);
                return;
            }
        } else if (front->starts_with("edit-")) {
            // The other lesson items end here for an editor window, so Share never acts on the
            // main window's lesson from behind it.
            if (rest == "web" || rest == "download") {
                editor_action(app, *front, rest);
            }
            return;
        } else if (*front == "about" || *front == "welcome") {
            return;
        }
    }
    if (app.window_exists("main")) {
        (void)app.emit_to("main", "menu", rest);
        return;
    }
    // With no main window to receive the event, one is opened: "m:share" asks for the "lessons"
    // section, a view item names none.
    open_main_window_task(
        app, rest.starts_with("view:") ? std::nullopt : std::optional<std::string>("lessons"));
}

}  // namespace qv

// What the core announces to the desktop: the service client, the pipeline,
// the poller and the updater say what happened, and the start-up floor wires
// each announcement to what the desktop shows. The core never rebuilds a menu
// or touches a window itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace qv {

class Ctx;

struct Reports {
    // A new text for the status line (tray item and pages).
    std::function<void(Ctx&, const std::string&)> status;
    // The same without waiting for the desktop to show it: for a transfer's
    // progress, which must never wait for the main thread.
    std::function<void(Ctx&, const std::string&)> status_posted;
    // What the tray menu shows changed: signed in or out, paused, account, update.
    std::function<void(Ctx&)> menu_changed;
    // A sign-in finished: show what comes next (welcome or popover).
    std::function<void(Ctx&)> signed_in;
    // An address the user must open in the browser (the sign-in page).
    std::function<void(Ctx&, const std::string&)> open_in_browser;
    // A lesson the user asked to see (a notification click): remembered as
    // the main window's pending selection and shown there.
    std::function<void(Ctx&, const std::string&)> show_lesson;
    // A link asked for the main window, with no section chosen; blocks, so
    // call it from a task.
    std::function<void(Ctx&)> open_main;
    // A link asked for the application itself: the welcome window while it
    // exists, else the popover.
    std::function<void(Ctx&)> show_home;
    // A link asked for a lesson's editor (id, title); blocks, so call it from
    // a task. Unwired: the editor is unavailable.
    std::function<Result<void>(const std::shared_ptr<Ctx>&, const std::string&, const std::string&)>
        open_editor;
};

// Each calls its announcement when it is wired, else does nothing.
void report_status(Ctx& ctx, const std::string& text);
// Falls back to report_status where no posting announcement is wired.
void report_status_posted(Ctx& ctx, const std::string& text);
void report_menu_changed(Ctx& ctx);
void report_signed_in(Ctx& ctx);
void report_open_in_browser(Ctx& ctx, const std::string& url);
void report_show_lesson(Ctx& ctx, const std::string& lesson_id);
void report_open_main(Ctx& ctx);
void report_show_home(Ctx& ctx);
Result<void> report_open_editor(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title);

}  // namespace qv

/*
 * Fills the callbacks of ctx.reports with functions of the ui layer, so that code such as the
 * sign-in can announce things without including ui headers. The lambdas capture nothing and work
 * on the Ctx passed at call time.
 */
#include "app/reports_wiring.h"

#include "context/ctx.h"
#include "ui/dialogs.h"
#include "ui/editor_window.h"
#include "ui/page_events.h"
#include "ui/status_line.h"
#include "ui/tray_menu.h"
#include "ui/windows.h"

namespace qv {

void wire_reports(Ctx& ctx) {
    ctx.reports.status = [](Ctx& c, const std::string& text) { set_status_line(c, text); };
    ctx.reports.status_posted = [](Ctx& c, const std::string& text) { post_status_line(c, text); };
    ctx.reports.menu_changed = [](Ctx& c) { build_tray_menu(c); };
    ctx.reports.signed_in = [](Ctx& c) { show_welcome_or_popover(c.app); };
    ctx.reports.open_in_browser = [](Ctx& c, const std::string& url) { open_on_web(c.app, url); };
    ctx.reports.show_lesson = [](Ctx& c, const std::string& id) {
        select_lesson_in_main(c.app, id);
    };
    ctx.reports.open_main = [](Ctx& c) { open_main_window(c.app, std::nullopt); };
    ctx.reports.show_home = [](Ctx& c) { show_welcome_or_popover(c.app); };
    // Takes the shared_ptr rather than a reference because open_editor_window is given it, and
    // hands that function's result back to the announcer.
    ctx.reports.open_editor = [](const std::shared_ptr<Ctx>& c, const std::string& id,
                                 const std::string& title) {
        return open_editor_window(c, id, title);
    };
}

}  // namespace qv

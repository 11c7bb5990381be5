/*
 * Points the main window at a lesson, storing the id before the task starts so that a page loading
 * during that task already finds it.
 */
#include "ui/page_events.h"

#include "base/tasks.h"
#include "context/ctx.h"
#include "ui/windows.h"

namespace qv {

void select_lesson_in_main(shell::Shell& app, const std::string& lesson_id) {
    if (auto ctx = registered_ctx(app)) {
        ctx->ui.lock()->pending_select = lesson_id;
    }
    // The id is copied, but app is held by reference and must outlive the task.
    spawn_task("show lesson", [&app, lesson_id] { show_lesson_in_main(app, lesson_id); });
}

void show_lesson_in_main(shell::Shell& app, const std::string& lesson_id) {
    open_main_window(app, std::string("lessons"));
    if (app.window_exists("main")) {
        (void)app.emit_to("main", "select", lesson_id);
    }
}

}  // namespace qv

/*
 * Forwards the core's announcements to the functions stored in ctx.reports, running them directly
 * on the caller's thread. A slot is tested before it is called, because calling an empty
 * std::function throws std::bad_function_call. An empty slot makes the call do nothing, except
 * where a fallback or an error is given instead.
 */
#include "context/reports.h"

#include "context/ctx.h"

namespace qv {

void report_status(Ctx& ctx, const std::string& text) {
    if (ctx.reports.status) {
        ctx.reports.status(ctx, text);
    }
}

void report_status_posted(Ctx& ctx, const std::string& text) {
    if (ctx.reports.status_posted) {
        ctx.reports.status_posted(ctx, text);
    } else {
        report_status(ctx, text);
    }
}

void report_menu_changed(Ctx& ctx) {
    if (ctx.reports.menu_changed) {
        ctx.reports.menu_changed(ctx);
    }
}

void report_signed_in(Ctx& ctx) {
    if (ctx.reports.signed_in) {
        ctx.reports.signed_in(ctx);
    }
}

void report_open_in_browser(Ctx& ctx, const std::string& url) {
    if (ctx.reports.open_in_browser) {
        ctx.reports.open_in_browser(ctx, url);
    }
}

void report_show_lesson(Ctx& ctx, const std::string& lesson_id) {
    if (ctx.reports.show_lesson) {
        ctx.reports.show_lesson(ctx, lesson_id);
    }
}

void report_open_main(Ctx& ctx) {
    if (ctx.reports.open_main) {
        ctx.reports.open_main(ctx);
    }
}

void report_show_home(Ctx& ctx) {
    if (ctx.reports.show_home) {
        ctx.reports.show_home(ctx);
    }
}

Result<void> report_open_editor(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title) {
    // Here a missing handler is an error and not silence, so that the caller has a text to log.
    if (!ctx->reports.open_editor) {
        return fail("the editor window is not available");
    }
    return ctx->reports.open_editor(ctx, lesson_id, title);
}

}  // namespace qv

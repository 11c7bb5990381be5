#include "ui/status_line.h"

#include "context/ctx.h"

namespace qv {
namespace {

// Shows the text stored last, not the one it was called with: texts stored
// by two threads reach the item in the order they were stored, whichever
// call reaches the main thread first.
void show_latest(Ctx& ctx) {
    const std::string text = ctx.ui.lock()->status_line;
    (void)ctx.app.set_item_text(ctx.status_item, text);
}

}  // namespace

void set_status_line(Ctx& ctx, const std::string& text) {
    ctx.ui.lock()->status_line = text;
    ctx.app.run_on_main([&ctx] { show_latest(ctx); });
}

void post_status_line(Ctx& ctx, const std::string& text) {
    ctx.ui.lock()->status_line = text;
    if (ctx.app.on_main_thread()) {
        show_latest(ctx);
        return;
    }
    ctx.app.post_to_main([&ctx] { show_latest(ctx); });
}

}  // namespace qv

#include "ui/status_line.h"

#include "context/ctx.h"

namespace qv {

void set_status_line(Ctx& ctx, const std::string& text) {
    ctx.ui.lock()->status_line = text;
    ctx.app.run_on_main([&ctx, &text] { (void)ctx.app.set_item_text(ctx.status_item, text); });
}

}  // namespace qv

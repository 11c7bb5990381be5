#include "ui/pause.h"

#include "context/ctx.h"
#include "ui/tray_menu.h"

namespace qv {

void flip_pause(Ctx& ctx) {
    bool now_paused = false;
    {
        // The flag and State.paused change together under the State lock, so
        // two flips at once cannot leave them apart.
        auto state = ctx.state.lock();
        now_paused = !ctx.paused_flag->load();
        ctx.paused_flag->store(now_paused);
        state->paused = now_paused;
        state.save();
    }
    log(ctx, now_paused ? "paused" : "resumed");
    status_notice(ctx);
    build_tray_menu(ctx);
}

}  // namespace qv

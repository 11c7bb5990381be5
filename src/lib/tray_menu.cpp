#include "lib/tray_menu.h"

#include "lib/ctx.h"

namespace qv {

void build_tray_menu(Ctx& ctx) {
    // Until the tray icon exists there is no menu to rebuild.
    (void)ctx;
}

}  // namespace qv

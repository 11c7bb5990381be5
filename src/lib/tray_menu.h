// The tray menu, rebuilt after every change of what it shows.
#pragma once

namespace qv {

class Ctx;

void build_tray_menu(Ctx& ctx);

}  // namespace qv

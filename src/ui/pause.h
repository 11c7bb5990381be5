// Pausing and resuming uploads from the tray, the menus and the pages.
#pragma once

namespace qv {

class Ctx;

// Flips the pause, saves it, logs "paused" or "resumed" and shows it.
void flip_pause(Ctx& ctx);

}  // namespace qv

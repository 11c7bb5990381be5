// The status line: the text of the tray menu's status item, also shown by the pages.
#pragma once

#include <string>

namespace qv {

class Ctx;

// Stores the text and waits until the tray item shows it (the item belongs
// to the main thread).
void set_status_line(Ctx& ctx, const std::string& text);

// Stores the text and leaves it to the main thread to show, without waiting:
// the pages see it at once, the tray item a moment later.
void post_status_line(Ctx& ctx, const std::string& text);

}  // namespace qv

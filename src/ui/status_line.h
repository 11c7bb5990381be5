// The status line: the text of the tray menu's status item, also shown by the pages.
#pragma once

#include <string>

namespace qv {

class Ctx;

// Stores the text and waits until the tray item shows it (the item belongs
// to the main thread).
void set_status_line(Ctx& ctx, const std::string& text);

}  // namespace qv

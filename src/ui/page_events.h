// Events to one page window, and the lesson selection in the main window.
#pragma once

#include <string>

#include "shell/shell.h"

namespace qv {

// Remembers the lesson as the main window's pending selection, then brings
// the main window to it from a task of its own. Needs the registered Ctx.
void select_lesson_in_main(shell::Shell& app, const std::string& lesson_id);

// Opens the main window at Lessons and sends it `select` with the id. A page
// still loading misses the event and takes the pending selection itself.
void show_lesson_in_main(shell::Shell& app, const std::string& lesson_id);

}  // namespace qv

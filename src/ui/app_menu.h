// The application menu bar: its items, and the routing of its commands to
// the window in front.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv {

std::vector<shell::MenuEntry> app_menu_entries();

// Sets the menu bar (or the shell's default one) and listens for its items.
void install_app_menu(shell::Shell& app);

void on_menu_event(shell::Shell& app, const std::string& id);
void on_menu(shell::Shell& app, const std::string& id);

}  // namespace qv

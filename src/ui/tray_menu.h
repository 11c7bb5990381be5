// The tray icon and its menu, rebuilt after every change of what it shows.
#pragma once

#include <string>

#include "shell/shell.h"

namespace qv {

class Ctx;

inline constexpr const char* kTrayId = "main";

// Creates the tray icon `main` with its starting picture and handlers.
Result<void> create_tray_icon(shell::Shell& app);

// Rebuilds and attaches the menu unless what it shows is unchanged. Runs on
// the main thread, so a newer menu can never be replaced by an older one.
void build_tray_menu(Ctx& ctx);

std::string about_item_text();

void on_tray_menu(shell::Shell& app, const std::string& id);
void on_tray_click(shell::Shell& app, const shell::TrayEvent& event);

}  // namespace qv

// The application's own windows: popover, main, welcome and About.
#pragma once

#include <optional>
#include <string>

#include "shell/shell.h"

namespace qv {

class Ctx;

void open_main_window(shell::Shell& app, const std::optional<std::string>& section);
void open_welcome_window(shell::Shell& app);
void open_about_window(shell::Shell& app);

// Mode 1: a click on the tray icon; mode 2: every other caller.
enum class PopoverMode { TrayClick = 1, Other = 2 };
void toggle_popover(shell::Shell& app, PopoverMode mode);

void show_welcome_or_popover(shell::Shell& app);

// Whether the window exists and is shown (a visibility that cannot be read
// counts as hidden).
bool window_visible(shell::Shell& app, const std::string& label);

// Whether a main or an editor window is open: then the application is a
// regular one with a menu bar.
bool main_or_editor_open(shell::Shell& app);
void recheck_windows(shell::Shell& app);
void recheck_windows_later(shell::Shell& app);

// Creates the hidden popover and attaches its event handler.
Result<void> create_popover_window(shell::Shell& app, const std::shared_ptr<Ctx>& ctx);

// Attached to the main and every editor window: once one is destroyed, the
// activation policy is checked again 150 ms later.
void on_window_destroyed(shell::Shell& app, const shell::WindowEvent& event);

// Drag and drop of files on the popover or the main window.
void on_dropped_files(Ctx& ctx, const std::string& window, const shell::WindowEvent& event);

// Handlers on the main thread open windows through small tasks.
void open_main_window_task(shell::Shell& app, std::optional<std::string> section);
void open_about_window_task(shell::Shell& app);
void open_welcome_window_task(shell::Shell& app);

}  // namespace qv

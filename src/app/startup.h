// Start-up: the shell's wiring, the setup step and the handlers that bring
// the popover forward from outside the application.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv {

inline constexpr const char* kGlobalShortcut = "alt+super+KeyL";

// Wires the shell and runs its event loop; the answer is the exit status.
int run(shell::Shell& shell, const std::vector<std::string>& args);

class TrayAdvice;

// The setup step, once, on the main thread, when the loop has started; the
// advice hears what becomes of the global shortcut. Without one the
// shortcut counts as bound.
Result<void> app_setup(shell::Shell& app, const std::shared_ptr<TrayAdvice>& advice);
Result<void> app_setup(shell::Shell& app);

void on_run_event(shell::Shell& app, shell::RunEvent& event);
void on_second_instance(shell::Shell& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void popover_shortcut_handler(shell::Shell& app, shell::KeyState state);

// The deep-link payload (a JSON array of the links) for the links the
// application was opened with; nothing when one of them is not valid UTF-8.
std::optional<std::string> deep_link_payload(const std::vector<std::string>& urls);

// QUORVELLA_DATA_DIR when set (even empty), else the shell's data folder.
Result<std::filesystem::path> resolve_data_dir(shell::Shell& app);

// Creates the data folder (0700 for the folder itself) with its parents.
void create_data_dir(const std::filesystem::path& dir);

}  // namespace qv

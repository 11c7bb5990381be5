// The program's own command line: --help, --version and
// --write-desktop-entry are answered before anything else starts; an option
// that neither the program nor Qt nor the web engine takes is refused.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct CommandLine {
    // WriteDesktopEntry: the install script's, for the per-user install.
    enum class Action { Run, Help, Version, WriteDesktopEntry, Refuse };
    Action action = Action::Run;
    std::string unknown;  // Refuse: the first unknown option
};

// `args` without the program name. "quorvella:" links and other plain
// arguments are left to the application.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "Quorvella 0.12.2"
std::string version_text();
// The text of --help.
std::string help_text();
// The short line for standard error after an unknown option.
std::string usage_line(const std::string& unknown);

}  // namespace qv

// The dispatcher of the commands the pages invoke.
#pragma once

#include "shell/shell.h"

namespace qv {

// Takes a command from a page; false when the name is not one of ours, so
// the shell answers the page that the command is unknown.
bool invoke_handler(shell::Shell& app, shell::InvokeRequest request);

}  // namespace qv

// The dispatcher of the commands the pages invoke.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace qv {

// The windows whose pages may call commands: the application's own pages.
bool is_local_page_window(std::string_view label);

// Takes a command from a page; false when the name is not one of ours, so
// the shell answers the page that the command is unknown. Synchronous
// commands are answered before this returns; asynchronous ones run as tasks
// and answer when they end.
bool invoke_handler(shell::Shell& app, shell::InvokeRequest request);

}  // namespace qv

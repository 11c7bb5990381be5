// The page commands that run inline on the main thread. None waits for the
// network or for a window to be made: longer work goes to a dialog, a task,
// the browser or the file manager, and the command returns at once. None
// fails once its inputs are read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace qv {

class Ctx;

namespace commands {

inline constexpr std::size_t PAGE_ERROR_CHARS = 400;

// Forwarders.
void sign_in(const std::shared_ptr<Ctx>& ctx);
void sign_out(Ctx& ctx);
void toggle_pause(Ctx& ctx);
void change_folder(const std::shared_ptr<Ctx>& ctx);
void set_autostart(Ctx& ctx, bool on);
void pick_files(const std::shared_ptr<Ctx>& ctx);
void check_updates(const std::shared_ptr<Ctx>& ctx);
void open_lesson_in_app(shell::Shell& app, const std::string& lesson_id);
void quit(shell::Shell& app);
void restart(shell::Shell& app);

// Service pages in the browser; lesson ids are percent-encoded.
void open_lesson(Ctx& ctx, const std::string& lesson_id);
void open_editor_in_browser(Ctx& ctx, const std::string& lesson_id);
void publish(Ctx& ctx, const std::string& lesson_id);
void open_dashboard(Ctx& ctx);
void delete_account(Ctx& ctx);

// Opens the address only when it lies on the service itself: the service
// base's scheme, host and port, followed by nothing, "/", "?" or "#".
void open_url(Ctx& ctx, const std::string& url);
bool is_service_address(const std::string& url, const std::string& base);

// Shows the file selected in the file manager; paths that are not absolute
// or whose folder does not exist are ignored.
void reveal(shell::Shell& app, const std::filesystem::path& path);
// The system's privacy pane for folder access exists only on macOS; here
// access is what the file system says, so the file manager shows the watch
// folder, or its nearest parent that exists, where its permissions are seen.
void open_privacy(Ctx& ctx);
void hide(shell::Shell& app);

// Interface state.
void set_pinned(Ctx& ctx, bool on);
void popover_opened(Ctx& ctx);
std::optional<std::string> take_pending_select(Ctx& ctx);
void retry(Ctx& ctx, const std::string& key);
void upload_as_new(Ctx& ctx, const std::string& key);

// Logs "page error: " and the first 400 characters of the message.
void js_error(Ctx& ctx, const std::string& message);

}  // namespace commands
}  // namespace qv

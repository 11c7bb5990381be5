// The small user-facing services: file and folder pickers, open at login,
// opening web addresses, and the confirmation that guards a running upload
// or lesson when the user quits or restarts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace qv {

class Ctx;

void pick_video_files(const std::shared_ptr<Ctx>& ctx);
void choose_watch_folder(const std::shared_ptr<Ctx>& ctx);
void store_chosen_folder(Ctx& ctx, const std::optional<std::filesystem::path>& chosen);

bool autostart_enabled(shell::Shell& app);
void apply_autostart(Ctx& ctx, bool on);

// Opens an http or https address in the browser; anything else is dropped,
// since the opener would hand it to whatever program claims it.
void open_on_web(shell::Shell& app, const std::string& url);

// "{api}/jobs/{id}" with the id percent-encoded.
std::string lesson_page_url(const std::string& lesson_id);

enum class ExitVerb { Quit, Restart };
void confirm_exit(shell::Shell& app, ExitVerb verb);
inline void confirm_quit(shell::Shell& app) {
    confirm_exit(app, ExitVerb::Quit);
}
inline void confirm_restart(shell::Shell& app) {
    confirm_exit(app, ExitVerb::Restart);
}

}  // namespace qv

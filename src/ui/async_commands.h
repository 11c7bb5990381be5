// The page commands that wait for the service, the clipboard or windows.
// The dispatcher runs each call as a task of its own and answers the page
// when it ends; an error text reaches the page unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace qv {

class Ctx;

namespace commands {

inline constexpr const char* kCannotRemake =
    "This lesson can't be made again from the app \u2014 open it on the web";
inline constexpr const char* kSignInFirst = "Sign in first";

// Folder access is what the file system says here: the folder is listed
// again, and a listing that works clears the folder problem.
bool ask_folder_again(Ctx& ctx);

// Asks the service for a new job of the lesson's recording.
Result<void> retry_lesson(Ctx& ctx, const std::string& lesson_id);

Result<void> open_editor(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);
void open_main(shell::Shell& app, const std::optional<std::string>& section);
void open_welcome(shell::Shell& app);
void about(shell::Shell& app);
void finish_onboarding(Ctx& ctx);
Result<void> download(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

// Makes the lesson's share link, puts it on the clipboard and shows the
// lesson shared at once.
Result<void> copy_share(Ctx& ctx, const std::string& lesson_id);

}  // namespace commands
}  // namespace qv

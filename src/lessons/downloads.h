// Lesson-video downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv {

class Ctx;
struct Session;

// Longest wait for the next part of a download's answer.
inline constexpr std::uint64_t DOWNLOAD_WAIT_MS = 90'000;

// Starts the download of a lesson's video unless one runs; a video already
// saved is shown in the file manager instead. Returns once the download is
// under way; its progress is kept in UiState.downloads. The error text goes
// to the page unchanged.
Result<void> download_lesson(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

// The download asked for from the application menu in an editor window; an
// error is dropped.
void download_from_menu(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

// The transfer itself, on the calling thread: writes the video next to
// `target`, gives it the first free name from `target` on, and sets the
// lesson's record, the log and the notification from the outcome.
void stream_download(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                     const Session& session, const std::filesystem::path& target,
                     const std::string& title);

// "Saved to Videos › Quorvella" with the title; a click shows the file.
void notify_download_saved(const std::shared_ptr<Ctx>& ctx, const std::string& title,
                           const std::filesystem::path& path);

// The folder videos are saved in: QUORVELLA_DOWNLOAD_DIR when set (even
// empty), else "Quorvella" in the desktop's videos folder.
std::filesystem::path download_folder(Ctx& ctx);

// A download that a page of the editor starts: the file to write it to,
// reserved in the download folder; nothing when it cannot be made (logged).
std::optional<std::filesystem::path> begin_page_download(Ctx& ctx,
                                                         const std::string& suggested_name);

// The page's download ended: a complete file gets the first free safe name
// in the folder (logged, notified); anything else is removed.
void end_page_download(const std::shared_ptr<Ctx>& ctx, const std::filesystem::path& written,
                       const std::string& suggested_name, bool complete);

}  // namespace qv

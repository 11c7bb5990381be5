// Lesson-video downloads.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace qv {

class Ctx;

// Starts the download of a lesson's video unless one runs; a video already
// saved is shown in the file manager instead. Returns once the download is
// under way; its progress is kept in UiState.downloads. The error text goes
// to the page unchanged.
Result<void> download_lesson(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

// The download asked for from the application menu in an editor window.
void download_from_menu(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

}  // namespace qv

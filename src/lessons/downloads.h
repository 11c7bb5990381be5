// Lesson-video downloads.
#pragma once

#include <memory>
#include <string>

namespace qv {

class Ctx;

// The download asked for from the application menu in an editor window.
void download_from_menu(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id);

}  // namespace qv

#include "lessons/downloads.h"

#include "context/ctx.h"

namespace qv {

Result<void> download_lesson(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    // Downloads are not part of this build yet.
    (void)ctx;
    (void)lesson_id;
    return fail("Downloads are not available in this version yet");
}

void download_from_menu(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id) {
    // Downloads are not part of this build yet.
    (void)ctx;
    (void)lesson_id;
}

}  // namespace qv

#include "ui/editor_window.h"

namespace qv {

Result<void> open_editor_window(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title) {
    // The editor window is not part of this build yet; the page then offers
    // the editor in the browser.
    (void)ctx;
    (void)lesson_id;
    (void)title;
    return fail("EDITOR_UNAVAILABLE: the editor window is not available in this version");
}

}  // namespace qv

// The lesson editor: the service's editor page in an application window.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace qv {

class Ctx;

// Shows the lesson's editor window, opening it through a one-time web
// session when it is not open yet. Blocks on the service; call it from a
// task. The error text goes to the page unchanged; texts beginning
// "EDITOR_UNAVAILABLE" make the page offer the editor in the browser.
Result<void> open_editor_window(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title);

}  // namespace qv

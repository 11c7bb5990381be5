// The lesson editor: the service's editor page in an application window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class Ctx;

// "edit-" and the first 24 ASCII letters and digits of the id.
std::string editor_label(std::string_view lesson_id);

// "{base}/desktop/session?code={code}&next={landing}" for the landing path
// "/jobs/{id}/edit?app=mac"; the code and the id are percent-encoded, then
// the landing path as a whole.
std::string editor_address(const std::string& base, const std::string& code,
                           const std::string& lesson_id);

// What the editor window does with an address it is about to load: stay
// on the service's own origin (scheme, host and port of `base`) and on
// about: and blob:; hand our own links to the link handler; open http,
// https and mailto in the browser; drop the rest.
enum class EditorNavigation { Stay, OurLink, Browser, Drop };
EditorNavigation editor_navigation(std::string_view base, std::string_view address);

// Shows the lesson's editor window, opening it through a one-time web
// session when it is not open yet. Blocks on the service; call it from a
// task. The error text goes to the page unchanged; texts beginning
// "EDITOR_UNAVAILABLE" make the page offer the editor in the browser.
Result<void> open_editor_window(const std::shared_ptr<Ctx>& ctx, const std::string& lesson_id,
                                const std::string& title);

}  // namespace qv

/*
 * Tries the ways to a desktop-wide key in turn: the shortcut text is checked through
 * `portal_trigger`, then X11 gets the grab unless the session is Wayland, and what is left goes to
 * the portal. `bound` hears a grab or a refusal within the call, but the portal's answer only
 * later, so `portal_` must stay alive after `bind` returns.
 */
#include "qt/global_shortcut.h"

#include <cstdlib>
#include <string_view>

#include "qt/portal_shortcut.h"

namespace qv::shell::qt {
namespace {

const char* kUnavailable = "the global shortcut is not available on this desktop";

}  // namespace

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::string_view(type) == "wayland") ||
           (display != nullptr && display[0] != '\0');
}

// Defined here, where PortalShortcut is a complete type: the header only declares it, and
// `unique_ptr` needs the full type to delete it.
GlobalShortcut::GlobalShortcut() = default;
GlobalShortcut::~GlobalShortcut() = default;

void GlobalShortcut::bind(const std::string& shortcut, std::function<void(KeyState)> handler,
                          std::function<void(Result<void>)> bound) {
    const QString trigger = portal_trigger(shortcut);
    if (trigger.isEmpty()) {
        bound(fail("shortcut"));
        return;
    }
    std::string why;
    if (wayland_session()) {
        why = "a Wayland session, whose portal offers no global shortcuts";
    } else {
        // The handler is copied, not moved, because a failed grab still hands it to the portal
        // below.
        auto grabbed = x11_.grab(shortcut, handler);
        if (grabbed) {
            bound({});
            return;
        }
        why = grabbed.error();
    }
    if (PortalShortcut::offered()) {
        portal_ = std::make_unique<PortalShortcut>();
        portal_->bind(QStringLiteral("popover"),
                      QStringLiteral("Show or hide the Quorvella popover"), trigger,
                      std::move(handler), std::move(bound));
        return;
    }
    bound(fail(std::string(kUnavailable) + " (" + why + ")"));
}

}  // namespace qv::shell::qt

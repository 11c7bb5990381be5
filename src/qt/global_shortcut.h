// The one global shortcut, by whatever the desktop offers: on X11 the key
// grab; in a Wayland session the portal's GlobalShortcuts, since an X11
// grab there sees keys only while one of our own windows has the focus (so
// it counts as not working even when it succeeds). Where neither works the
// binding fails, saying so, and the shortcut is never advised.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "qt/x11_shortcut.h"
#include "shell/shell.h"

namespace qv::shell::qt {

class PortalShortcut;

class GlobalShortcut {
  public:
    GlobalShortcut();
    ~GlobalShortcut();

    // `bound` hears once whether the shortcut works: within this call for
    // the key grab, when the portal has answered for the portal.
    void bind(const std::string& shortcut, std::function<void(KeyState)> handler,
              std::function<void(Result<void>)> bound);

  private:
    X11Shortcut x11_;
    std::unique_ptr<PortalShortcut> portal_;
};

// XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set.
bool wayland_session();

}  // namespace qv::shell::qt

// Which shell commands the pages of which windows may call. The application's
// own commands lie outside it: the four local pages call them freely, and no
// other page has a channel to call them at all.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

class PageCapability {
  public:
    // Reads the capability document and resolves its permissions into shell
    // commands; an unknown permission is an error, not a silent grant.
    static Result<PageCapability> from_json(std::string_view text);

    bool allows(std::string_view window, std::string_view command) const;

    const std::vector<std::string>& windows() const { return windows_; }
    const std::set<std::string>& commands() const { return commands_; }

  private:
    std::vector<std::string> windows_;
    std::set<std::string> commands_;
};

// Shell commands of the page object, as the capability names them.
inline constexpr std::string_view kStartDragging = "window:start_dragging";
inline constexpr std::string_view kToggleMaximize = "window:internal_toggle_maximize";
inline constexpr std::string_view kEventListen = "event:listen";

}  // namespace qv

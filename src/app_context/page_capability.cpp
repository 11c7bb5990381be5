/*
 * Turns a JSON capability document into the windows it names and the shell commands they may call.
 * from_json looks each permission up in a fixed table and merges the commands found into one set,
 * so allows needs only two lookups and never sees permissions. Windows and commands are not
 * paired: every listed window gets every granted command.
 */
#include "app_context/page_capability.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

// The commands each permission grants, as far as this shell serves them.
const std::map<std::string, std::vector<std::string>, std::less<>>& permission_commands() {
    // Built once, on the first call. from_json compares a find() from one call with an end() from
    // another, which is valid only because both return this same map.
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"core:default",
         {"event:listen", "event:unlisten", "event:emit_to", "window:label", "window:is_focused",
          "window:is_visible", "window:internal_toggle_maximize", "app:version", "app:name"}},
        {"core:window:allow-start-dragging", {"window:start_dragging"}},
        {"dialog:default", {"dialog:message", "dialog:open", "dialog:save"}},
        {"opener:default", {"opener:open_url", "opener:reveal_item_in_dir"}},
        {"clipboard-manager:allow-write-text", {"clipboard-manager:write_text"}},
        {"deep-link:default", {"deep-link:get_current"}},
        {"positioner:default",
         {"positioner:move_window", "positioner:move_window_constrained",
          "positioner:set_tray_icon_state"}},
    };
    return table;
}

}  // namespace

Result<PageCapability> PageCapability::from_json(std::string_view text) {
    // The `false` turns exceptions off, so malformed text comes back as a discarded value and ends
    // as an ordinary error.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return fail("the page capability is not a JSON object");
    }
    const auto windows = doc.find("windows");
    const auto permissions = doc.find("permissions");
    // A missing key is tested before its iterator is dereferenced. Empty lists pass, and the
    // resulting capability allows nothing.
    if (windows == doc.end() || !windows->is_array() || permissions == doc.end() ||
        !permissions->is_array()) {
        return fail("the page capability needs the lists `windows` and `permissions`");
    }
    PageCapability capability;
    for (const auto& window : *windows) {
        if (!window.is_string()) {
            return fail("a window of the page capability is not a text");
        }
        capability.windows_.push_back(window.get<std::string>());
    }
    for (const auto& permission : *permissions) {
        if (!permission.is_string()) {
            return fail("a permission of the page capability is not a text");
        }
        const auto name = permission.get<std::string>();
        const auto granted = permission_commands().find(name);
        if (granted == permission_commands().end()) {
            return fail("unknown permission `" + name + "` in the page capability");
        }
        // Permissions may repeat or overlap, since the set keeps each command once.
        capability.commands_.insert(granted->second.begin(), granted->second.end());
    }
    return capability;
}

bool PageCapability::allows(std::string_view window, std::string_view command) const {
    // Both names must match exactly; there are no patterns, so a listed "*" would match only a
    // window of that very name.
    return std::find(windows_.begin(), windows_.end(), window) != windows_.end() &&
           commands_.find(std::string(command)) != commands_.end();
}

}  // namespace qv

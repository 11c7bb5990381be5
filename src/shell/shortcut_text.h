// A global shortcut as the core writes it ("alt+super+KeyL"): modifiers by
// name in any case, then one letter key. Each desktop way of binding it (the
// X11 grab, the portal's trigger) reads it through this one rule, so they
// accept and refuse the same texts.
#pragma once

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace qv::shell {

struct ShortcutText {
    enum class Modifier { Alt, Super, Ctrl, Shift };
    std::vector<Modifier> modifiers;  // in the order written
    char key = 0;                     // the letter, lower case
};

// Nothing when a part is not understood or there is no key.
inline std::optional<ShortcutText> parse_shortcut_text(const std::string& text) {
    using M = ShortcutText::Modifier;
    ShortcutText out;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '+')) {
        const std::string lower = ascii_lower(part);
        if (lower == "alt" || lower == "option") {
            out.modifiers.push_back(M::Alt);
        } else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") {
            out.modifiers.push_back(M::Super);
        } else if (lower == "ctrl" || lower == "control") {
            out.modifiers.push_back(M::Ctrl);
        } else if (lower == "shift") {
            out.modifiers.push_back(M::Shift);
        } else if (out.key == 0 && part.size() == 4 && part.starts_with("Key") &&
                   std::isupper(static_cast<unsigned char>(part[3]))) {
            out.key = static_cast<char>(std::tolower(static_cast<unsigned char>(part[3])));
        } else {
            return std::nullopt;
        }
    }
    if (out.key == 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace qv::shell

/*
 * Rewrites interface text that uses Mac wording and key symbols for other desktops; on a Mac it
 * passes through unchanged. Whole phrases are replaced first, then shortcuts are spelled out, and
 * the order of these steps matters.
 */
#include "base/platform_words.h"

#include <array>
#include <utility>

namespace qv {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPlaces{{
    {"Still no access \u2014 use Open Settings",
     "Still no access \u2014 check the folder's permissions"},
    {"Show in Finder", "Show in folder"},
    {"Shown in Finder", "Shown in its folder"},
    {"In Finder", "In folder"},
    {"this Mac", "this computer"},
    {"for Mac", "for Linux"},
    {"menu bar", "system tray"},
    {"Movies", "Videos"},
}};

// The global shortcut holds the Command key as Super, not Ctrl.
constexpr std::string_view kGlobalShortcut = "\u2325\u2318L";

// In the order the desktop's menus write them: "Ctrl+Alt+Shift+C".
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCaps{{
    {"\u2318", "Ctrl"},
    {"\u2325", "Alt"},
    {"\u21e7", "Shift"},
}};
constexpr std::string_view kReturn = "\u21a9";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A run of modifier symbols and the key after it, written "Ctrl+Shift+C".
std::string key_caps(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::array<bool, kCaps.size()> held{};
        std::size_t j = i;
        // Repeats until a full pass finds no modifier, so the symbols may come in any order and a
        // repeated one counts once.
        for (bool more = true; more;) {
            more = false;
            for (std::size_t k = 0; k < kCaps.size(); ++k) {
                if (text.substr(j).starts_with(kCaps[k].first)) {
                    held[k] = true;
                    j += kCaps[k].first.size();
                    more = true;
                }
            }
        }
        std::string mods;
        // Written in the order of kCaps, not of the text: "⇧⌘C" becomes "Ctrl+Shift+C".
        for (std::size_t k = 0; k < kCaps.size(); ++k) {
            if (held[k]) {
                mods += std::string(kCaps[k].second) + "+";
            }
        }
        // Without a modifier, or without a key right after it, one byte is copied as it stands;
        // longer characters pass through whole over several rounds.
        if (mods.empty() || j >= text.size() || text[j] == ' ') {
            out += text[i];
            ++i;
            continue;
        }
        out += mods;
        if (text.substr(j).starts_with(kReturn)) {
            out += "Enter";
            j += kReturn.size();
        } else {
            // Only the first byte of the key; the rest of a longer character follows through the
            // plain copy above.
            out += text[j];
            ++j;
        }
        i = j;
    }
    return out;
}

}  // namespace

std::string platform_words(std::string_view text, bool mac) {
    std::string out(text);
    if (mac) {
        return out;
    }
    for (const auto& [there, here] : kPlaces) {
        replace_all(out, there, here);
    }
    // Must come before key_caps, which would write this shortcut as "Ctrl+Alt+L".
    replace_all(out, kGlobalShortcut, "Alt+Super+L");
    out = key_caps(out);
    // Catches the return symbols that had no modifier before them; key_caps has already written
    // the others.
    replace_all(out, kReturn, "Enter");
    return out;
}

std::string platform_words(std::string_view text) {
#ifdef __APPLE__
    return platform_words(text, true);
#else
    return platform_words(text, false);
#endif
}

}  // namespace qv

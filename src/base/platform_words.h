// The texts the program shows are written with the Mac's keys and places;
// on every other desktop they say what is true there. One table, applied
// where a text is made; on the Mac the texts pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// "⌥⌘L" → "Alt+Super+L", "⇧⌘C" → "Ctrl+Shift+C", "↩" → "Enter",
// "Show in Finder" → "Show in folder", "this Mac" → "this computer",
// "for Mac" → "for Linux", "menu bar" → "system tray", "Movies" → "Videos".
std::string platform_words(std::string_view text);

// The same table for a chosen platform, so either side can be tested.
std::string platform_words(std::string_view text, bool mac);

}  // namespace qv

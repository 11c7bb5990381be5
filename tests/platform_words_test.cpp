/*
 * Checks that platform_words turns Mac key symbols and place names into Linux wording when its
 * flag is false, and leaves the text as it is when the flag is true.
 */
#include "base/platform_words.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PlatformWords, LinuxSaysItsOwnKeysAndPlaces) {
    // Modifiers come out in one order whatever the input: Shift, Option, Command, X gives
    // Ctrl+Alt+Shift+X. Rows with equal sides must stay as they are, such as a key symbol followed
    // by a space, or words that merely begin with Mac.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\u2325\u2318L", "Alt+Super+L"},
        {"Share link (\u21e7\u2318C)", "Share link (Ctrl+Shift+C)"},
        {"\u21e7\u2325\u2318X", "Ctrl+Alt+Shift+X"},
        {"Edit (\u2318E)", "Edit (Ctrl+E)"},
        {"Open lesson (\u21a9)", "Open lesson (Enter)"},
        {"\u2318\u21a9", "Ctrl+Enter"},
        {"Show in Finder", "Show in folder"},
        {"Shown in Finder", "Shown in its folder"},
        {"In Finder", "In folder"},
        {"A lesson is being made on this Mac (7% done).",
         "A lesson is being made on this computer (7% done)."},
        {"Quorvella for Mac: uploads", "Quorvella for Linux: uploads"},
        {"Saving to Movies \u203a Quorvella", "Saving to Videos \u203a Quorvella"},
        {"lives in the menu bar", "lives in the system tray"},
        {"Still no access \u2014 use Open Settings",
         "Still no access \u2014 check the folder's permissions"},
        {"\u2318 alone", "\u2318 alone"},
        {"Macintosh, Mackerel", "Macintosh, Mackerel"},
        {"", ""},
    };
    for (const auto& [mac, linux] : cases) {
        EXPECT_EQ(platform_words(mac, false), linux) << mac;
        EXPECT_EQ(platform_words(mac, true), mac);
    }
#ifndef __APPLE__
    // Without a flag, a build for another platform than Apple's must choose the Linux wording.
    EXPECT_EQ(platform_words("\u2325\u2318L"), "Alt+Super+L");
#endif
}

}  // namespace
}  // namespace qv

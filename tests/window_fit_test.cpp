#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "shell/window_fit.h"

namespace qv::shell {
namespace {

// Windows with the frame a window manager draws (a 24-pixel title bar and
// 1-pixel edges): the main window is 1182 x 785 (at least 882 x 585), the
// editor 1322 x 865 (at least 962 x 625), About 342 x 355, welcome 562 x 665.
constexpr Size kMainMinimum{882, 585};
constexpr Size kEditorMinimum{962, 625};
constexpr Size kFixed{0, 0};

}  // namespace

void PrintTo(const Rect& r, std::ostream* out) {
    *out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

namespace {

// What a teacher's screen does to each window's first place and to a saved
// one: shrunk to the free area where it may be, never below its minimum,
// and inside the area; untouched where it fits.
TEST(WindowFit, ShrinksToTheFreeAreaAndKeepsInside) {
    struct Case {
        std::string name;
        std::vector<Rect> areas;  // primary first
        Rect window;
        Size minimum;
        bool resizable;
        Rect fitted;
    };
    const Rect laptop_with_panel{0, 0, 1280, 768};  // 1280 x 800, 32-pixel panel at the bottom
    const Rect laptop{0, 0, 1366, 768};
    const Rect desktop{0, 0, 1920, 1080};
    const std::vector<Case> cases = {
        {"main centred on 1280x800 with a panel",
         {laptop_with_panel},
         {49, -8, 1182, 785},
         kMainMinimum,
         true,
         {49, 0, 1182, 768}},
        {"main centred on 1366x768",
         {laptop},
         {92, -8, 1182, 785},
         kMainMinimum,
         true,
         {92, 0, 1182, 768}},
        {"main centred on 1920x1080 keeps its size",
         {desktop},
         {369, 147, 1182, 785},
         kMainMinimum,
         true,
         {369, 147, 1182, 785}},
        {"main on a screen smaller than its minimum",
         {{0, 0, 800, 600}},
         {-191, -92, 1182, 785},
         kMainMinimum,
         true,
         {0, 0, 882, 600}},
        {"main under a panel at the top",
         {{0, 32, 1280, 768}},
         {49, 24, 1182, 785},
         kMainMinimum,
         true,
         {49, 32, 1182, 768}},
        {"editor on 1366x768",
         {laptop},
         {20, 30, 1322, 865},
         kEditorMinimum,
         true,
         {20, 0, 1322, 768}},
        {"editor on 1280x800 with a panel",
         {laptop_with_panel},
         {0, 0, 1322, 865},
         kEditorMinimum,
         true,
         {0, 0, 1280, 768}},
        {"editor on a screen smaller than its minimum",
         {{0, 0, 800, 600}},
         {0, 0, 1322, 865},
         kEditorMinimum,
         true,
         {0, 0, 962, 625}},
        {"About past the corner is only moved",
         {laptop_with_panel},
         {1200, 700, 342, 355},
         kFixed,
         false,
         {938, 413, 342, 355}},
        {"welcome taller than the area keeps its size",
         {{0, 0, 1024, 600}},
         {231, -32, 562, 665},
         kFixed,
         false,
         {231, 0, 562, 665}},
        {"saved on a larger monitor that is gone",
         {desktop},
         {2600, 1500, 1902, 1225},
         kMainMinimum,
         true,
         {9, 0, 1902, 1080}},
        {"saved on a second monitor that is gone",
         {laptop},
         {1500, 100, 902, 625},
         kMainMinimum,
         true,
         {232, 71, 902, 625}},
        {"saved past the bottom-right edges",
         {laptop},
         {1066, 568, 902, 625},
         kMainMinimum,
         true,
         {464, 143, 902, 625}},
        {"saved left of and above the screen",
         {laptop},
         {-500, -300, 902, 625},
         kMainMinimum,
         true,
         {0, 0, 902, 625}},
        {"saved on the second screen stays there",
         {desktop, {1920, 0, 1366, 768}},
         {2000, 100, 1182, 785},
         kMainMinimum,
         true,
         {2000, 0, 1182, 768}},
        {"saved across two screens goes to the one it covers most",
         {desktop, {1920, 0, 1366, 768}},
         {1800, 50, 902, 625},
         kMainMinimum,
         true,
         {1920, 50, 902, 625}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_window(c.areas, c.window, c.minimum, c.resizable), c.fitted) << c.name;
    }
}

TEST(WindowFit, NoScreenLeavesTheWindowAsItIs) {
    const Rect window{5, 6, 1182, 785};
    EXPECT_EQ(fit_window({}, window, kMainMinimum, true), window);
}

}  // namespace
}  // namespace qv::shell

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/held_key.h"

namespace qv::shell {
namespace {

// Plays "P5 R9 S" (press at 5, release at 9, the wait ends) and answers what
// was told, "+" for a press and "-" for a release.
std::string play(const std::string& steps) {
    std::string told;
    HeldKey key([&](KeyState state) { told += state == KeyState::Pressed ? '+' : '-'; });
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
        if (step == "S") {
            key.settle();
        } else if (step[0] == 'P') {
            key.press(static_cast<unsigned>(std::stoul(step.substr(1))));
        } else {
            key.release(static_cast<unsigned>(std::stoul(step.substr(1))));
        }
    }
    return told;
}

TEST(HeldKey, AHoldIsOnePressHoweverItsRepeatsArrive) {
    struct Case {
        const char* what;
        const char* steps;
        const char* told;
    };
    const std::vector<Case> cases = {
        {"a tap", "P1 R2 S", "+-"},
        {"two taps", "P1 R2 S P10 R11 S", "+-+-"},
        {"repeats as pairs", "P1 R5 P5 R6 P6 R7 S", "+-"},
        {"detectable repeat: presses alone", "P1 P5 P6 R7 S", "+-"},
        {"let go and pressed again before the wait ended", "P1 R2 P3 R4 S", "+-+-"},
        // A busy machine: the repeat's press comes after the wait for it ended.
        {"a repeat's press after the wait", "P1 R5 S P5 R6 P6 R7 S", "+-"},
        {"two late repeats in one hold", "P1 R5 S P5 R6 S P6 R7 S", "+-"},
        {"a late repeat, then a new press", "P1 R5 S P5 R6 S P20 R21 S", "+-+-"},
        {"a release without a press", "R1 S P2 R3 S", "+-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(play(c.steps), c.told) << c.what;
    }
}

}  // namespace
}  // namespace qv::shell

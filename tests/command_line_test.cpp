#include <gtest/gtest.h>

#include "app/command_line.h"

namespace qv {
namespace {

using A = CommandLine::Action;

TEST(CommandLine, OwnOptionsQtOptionsAndUnknownOnes) {
    struct Case {
        std::vector<std::string> args;
        A action;
        std::string unknown;
    };
    const std::vector<Case> cases = {
        {{}, A::Run, ""},
        {{"quorvella://open"}, A::Run, ""},
        {{"--help"}, A::Help, ""},
        {{"-h"}, A::Help, ""},
        {{"--version"}, A::Version, ""},
        {{"quorvella://lesson/1", "--version"}, A::Version, ""},
        {{"--bogus"}, A::Refuse, "--bogus"},
        {{"-x", "--help"}, A::Help, ""},  // help wins wherever it stands
        {{"-platform", "offscreen"}, A::Run, ""},
        {{"--platform=xcb", "-style", "Fusion", "-reverse"}, A::Run, ""},
        {{"-display", ":9", "-name", "q", "-nograb"}, A::Run, ""},
        {{"--remote-debugging-port=9222", "--disable-gpu", "--no-sandbox"}, A::Run, ""},
        {{"--webEngineArgs", "--anything-the-engine-takes"}, A::Run, ""},
        {{"-platform"}, A::Run, ""},  // the value is missing: Qt's to say
        {{"-platformx"}, A::Refuse, "-platformx"},
        {{"--versions"}, A::Refuse, "--versions"},
        {{"--write-desktop-entry"}, A::WriteDesktopEntry, ""},
        {{"--write-desktop-entry=x"}, A::Refuse, "--write-desktop-entry=x"},
        {{"-"}, A::Run, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        const CommandLine line = parse_command_line(c.args);
        EXPECT_EQ(line.action, c.action) << joined;
        EXPECT_EQ(line.unknown, c.unknown) << joined;
    }
    EXPECT_EQ(version_text(), "Quorvella 0.12.2");
    EXPECT_NE(usage_line("--bogus").find("unknown option --bogus"), std::string::npos);
}

}  // namespace
}  // namespace qv

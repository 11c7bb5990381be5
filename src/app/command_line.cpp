/*
 * Sorts the arguments, left to right, into one action and supplies the texts that go with it.
 * Dashes and any "=value" are taken off before a name is looked up in the tables, so one entry
 * covers "-name", "--name" and "--name=value". Help, version and desktop entry return at once,
 * while an unknown option is only remembered, so a later --help still wins over it. Nothing is
 * printed here; the functions just return values.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/version.h"

namespace qv {
namespace {

// Qt's own options (QGuiApplication, QApplication and the X11 platform); the
// first group takes a value as the next argument or after "=".
constexpr std::array<std::string_view, 17> kQtWithValue = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title",   "visual",
    "ncols",       "qmljsdebugger"};
// These stand alone: the argument after one of them is examined in its own right.
constexpr std::array<std::string_view, 7> kQtFlags = {
    "reverse", "widgetcount", "nograb", "dograb", "sync", "cmap", "testability"};
// The web engine's switches that it reads from the program's command line;
// whatever follows --webEngineArgs is the engine's alone.
constexpr std::array<std::string_view, 16> kEngineSwitches = {"remote-debugging-port",
                                                              "remote-allow-origins",
                                                              "disable-gpu",
                                                              "disable-logging",
                                                              "enable-logging",
                                                              "log-level",
                                                              "v",
                                                              "no-sandbox",
                                                              "single-process",
                                                              "lang",
                                                              "touch-events",
                                                              "disable-web-security",
                                                              "enable-features",
                                                              "disable-features",
                                                              "ignore-gpu-blocklist",
                                                              "use-gl"};

// Exact and case-sensitive, so "Style" does not match "style".
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    // Counted by index because an option may use up the argument after it.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return {CommandLine::Action::Help, {}};
        }
        if (arg == "--version") {
            return {CommandLine::Action::Version, {}};
        }
        if (arg == "--write-desktop-entry") {
            return {CommandLine::Action::WriteDesktopEntry, {}};
        }
        // Ends the scan but keeps the result so far: an unknown option before this point is still
        // refused, and a --help after it is not seen.
        if (arg == "--webEngineArgs") {
            break;
        }
        // Also passes over an empty argument and a lone "-"; the size test comes first so that
        // arg[0] is there to read.
        if (arg.size() < 2 || arg[0] != '-') {
            continue;  // a link or another plain argument
        }
        // "--platform=xcb" gives the body "platform=xcb" and the name "platform"; 8 characters
        // against 12 show that a value is attached. Without "=" the name is the whole body. A bare
        // "--" leaves an empty name, which is in no table and ends up refused.
        const std::string_view body = std::string_view(arg).substr(arg.rfind("--", 0) == 0 ? 2 : 1);
        const std::string_view name = body.substr(0, body.find('='));
        const bool has_value = name.size() != body.size();
        if (among(kQtWithValue, name)) {
            // In "-platform xcb" the step over "xcb" keeps a value from being read as an option,
            // even one that looks like "--help". When the option comes last, the index just runs
            // past the end and the loop stops.
            if (!has_value) {
                ++i;  // the value
            }
            continue;
        }
        // A value counts here only after "=". In "--log-level 3" the 3 is met next as a plain
        // argument and passed over.
        if (among(kQtFlags, name) || among(kEngineSwitches, name)) {
            continue;
        }
        // The action is still Run only until the first unknown option, so later ones do not
        // replace it. The argument is kept whole, with its dashes and value, for the error line.
        if (result.action == CommandLine::Action::Run) {
            result.action = CommandLine::Action::Refuse;
            result.unknown = arg;
        }
    }
    return result;
}

std::string version_text() {
    return std::string("Quorvella ") + kVersion;
}

std::string help_text() {
    return "Usage: quorvella [--help] [--version] [quorvella://...]\n"
           "\n"
           "Uploads finished Zoom local recordings and keeps their lessons at hand.\n"
           "Runs once per user in the tray; starting it again shows its popover, and a\n"
           "quorvella:// link opens in the running application.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "  --version      show the version and exit\n"
           "  --write-desktop-entry\n"
           "                 write the desktop entry of the per-user install and exit\n"
           "\n"
           "Qt's own options (such as -platform) are accepted too.\n";
}

std::string usage_line(const std::string& unknown) {
    return "quorvella: unknown option " + unknown +
           "\nUsage: quorvella [--help] [--version] [quorvella://...]\n";
}

}  // namespace qv

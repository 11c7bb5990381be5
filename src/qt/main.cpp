// Program entry: builds the Qt shell and hands it to the application.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "app_context/app_context.h"
#include "qt/page_scheme.h"
#include "qt/qt_shell.h"
#include "updates/desktop_entry.h"
#include "updates/install_layout.h"

int main(int argc, char** argv) {
    // Answered before anything needs a display, a data folder or the
    // running instance.
    const qv::CommandLine command_line =
        qv::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (command_line.action) {
        case qv::CommandLine::Action::Help:
            std::fputs(qv::help_text().c_str(), stdout);
            return 0;
        case qv::CommandLine::Action::Version:
            // A contract with every earlier version: the updater runs a new
            // version's --version before making it current, with nothing but
            // PATH and LANG. It must print "Quorvella {V}" and exit 0, and
            // touch nothing: no display, no data folder, no running instance,
            // no network, no file written.
            std::printf("%s\n", qv::version_text().c_str());
            return 0;
        case qv::CommandLine::Action::WriteDesktopEntry: {
            const auto data = qv::default_data_dir();
            const auto written = data ? qv::write_user_desktop_entry(*data, "/proc/self/exe", false)
                                      : qv::Result<qv::EntryWrite>(qv::fail(data.error()));
            if (!written) {
                std::fprintf(stderr, "quorvella: %s\n", written.error().c_str());
                return 1;
            }
            return 0;
        }
        case qv::CommandLine::Action::Refuse:
            std::fputs(qv::usage_line(command_line.unknown).c_str(), stderr);
            return 2;
        case qv::CommandLine::Action::Run:
            break;
    }
    // Wayland cannot place windows; prefer X when both are there.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr &&
        std::getenv("DISPLAY") != nullptr) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    // Built in, so a failure here is a broken build, not a broken machine.
    auto context = qv::build_context();
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     context.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    // The page scheme must be known before the application object exists.
    qv::shell::qt::register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    std::vector<std::string> args(argv + 1, argv + argc);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(context->config.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context->config.version));
    // The desktop entry's base name. The Wayland plugin takes the name for a
    // file name and drops a trailing ".desktop" from the app_id it gives every
    // window; ours ends so itself, so there it gets the whole file name.
    const QString entry_name = QString::fromStdString(context->config.identifier);
    QApplication::setDesktopFileName(
        QApplication::platformName().startsWith("wayland") ? entry_name + ".desktop" : entry_name);
    qv::shell::qt::QtShell shell(*context);
    const int code = qv::run(shell, args);
    // Everything worth keeping was written when the loop ended. Background
    // tasks are never joined, and the page engine's teardown is slow and
    // fragile: end without running any destructor.
    std::fflush(nullptr);
    std::_Exit(code);
}

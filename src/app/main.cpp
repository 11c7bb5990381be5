// Program entry: builds the Qt shell and hands it to the application.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/startup.h"
#include "shell/qt/qt_shell.h"

int main(int argc, char** argv) {
    // Wayland cannot place windows; prefer X when both are there.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr &&
        std::getenv("DISPLAY") != nullptr) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = 0;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName("Quorvella");
        QApplication::setApplicationVersion(qv::kVersion);
        QApplication::setDesktopFileName("com.quorvella.desktop");
        qv::shell::qt::QtShell shell;
        code = qv::run(shell, args);
    }
    // Background tasks are never joined: end without running the destructors
    // of what they may still use.
    std::fflush(nullptr);
    std::_Exit(code);
}

// The shortcut texts the Qt menus draw (the XEmbed tray's menu and the
// window menu bar), read as the style gets them: every key is written as the
// README and the pages write it ("Alt+Super+L", "Ctrl+Q"), never Qt's own
// "Meta". One line per item that shows a key; exits 1 on the first mismatch.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyleOptionMenuItem>

#include <cstdio>
#include <map>
#include <string>

#include "qt/qt_menus.h"
#include "ui/app_menu.h"

namespace {

// initStyleOption is what QMenu draws from: "text\tshortcut".
class ReadMenu final : public QMenu {
  public:
    QString drawn(QAction* action) {
        QStyleOptionMenuItem option;
        initStyleOption(&option, action);
        return option.text;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    using qv::shell::MenuEntry;
    std::vector<MenuEntry> entries = qv::app_menu_entries();
    entries.push_back(qv::shell::menu_item("popover", "Quick look", "Alt+Cmd+L"));
    const std::map<std::string, std::string> want = {
        {"Quick look", "Alt+Super+L"},        {"Quit Quorvella", "Ctrl+Q"},
        {"Share Link\u2026", "Ctrl+Shift+C"}, {"Open on the Web", "Ctrl+Enter"},
        {"Upload a Video\u2026", "Ctrl+U"},
    };
    ReadMenu menu;
    std::map<std::string, QAction*> none;
    if (!qv::shell::qt::fill_menu(menu, entries, none, [](const std::string&) {})) {
        std::fprintf(stderr, "menu_texts: the menu cannot be built\n");
        return 2;
    }
    int checked = 0;
    bool ok = true;
    std::function<void(QMenu&)> walk = [&](QMenu& each) {
        for (QAction* action : each.actions()) {
            if (action->menu() != nullptr) {
                walk(*action->menu());
                continue;
            }
            const QStringList parts = menu.drawn(action).split('\t');
            if (parts.size() < 2) {
                continue;
            }
            const std::string label = parts[0].toStdString();
            const std::string key = parts[1].toStdString();
            std::printf("%s: %s\n", label.c_str(), key.c_str());
            const auto wanted = want.find(label);
            if (key.find("Meta") != std::string::npos ||
                (wanted != want.end() && wanted->second != key)) {
                std::printf("  not as written elsewhere\n");
                ok = false;
            }
            checked += wanted != want.end() ? 1 : 0;
        }
    };
    walk(menu);
    if (checked != static_cast<int>(want.size())) {
        std::printf("only %d of the %zu items with a key were found\n", checked, want.size());
        ok = false;
    }
    return ok ? 0 : 1;
}

/*
 * Turns a tree of menu entries into Qt actions, appending them in list order and recursing for
 * submenus. Each accelerator is translated twice: once into a key sequence that Qt matches against
 * key presses, once into the text the user reads beside the item. The callbacks are copied into
 * the connections made here, so a click can reach them after the fill call has returned.
 * Persistent actions are the exception: they are added as they are, with no new connection.
 */
#include "qt/qt_menus.h"

#include <QAction>

namespace qv::shell::qt {

QKeySequence key_sequence(const std::string& accelerator) {
    QString text = QString::fromStdString(accelerator);
    // Must run before the "Cmd" rule, which matches inside longer words and would turn
    // "CmdOrCtrl+C" into "MetaOrCtrl+C".
    text.replace("CmdOrCtrl", "Ctrl");
    text.replace("Cmd", "Meta");
    text.replace("Super", "Meta");
    text.replace("Enter", "Return");
    return QKeySequence(text, QKeySequence::PortableText);
}

QString shortcut_label(const std::string& accelerator) {
    // Empty parts are kept, so a plus key survives the round trip: "CmdOrCtrl++" splits into
    // "CmdOrCtrl", "", "" and joins again as "Ctrl++".
    QStringList parts = QString::fromStdString(accelerator).split('+');
    for (QString& part : parts) {
        if (part == "CmdOrCtrl" || part == "Control") {
            part = "Ctrl";
        } else if (part == "Cmd" || part == "Meta") {
            part = "Super";
        }
    }
    return parts.join('+');
}

// Stops at the first failure without undoing anything: entries added before the bad one stay in
// the menu.
Result<void> fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries,
                       const std::map<std::string, QAction*>& persistent,
                       const std::function<void(const std::string&)>& dispatch,
                       const std::function<void(const std::string&)>& standard) {
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
            case MenuEntry::Kind::Separator:
                menu.addSeparator();
                break;
            case MenuEntry::Kind::Persistent: {
                const auto found = persistent.find(entry.id);
                if (found == persistent.end()) {
                    return fail("no menu item `" + entry.id + "`");
                }
                // The menu does not take ownership of an added action, so whoever made it must
                // keep it alive while it is shown.
                menu.addAction(found->second);
                break;
            }
            case MenuEntry::Kind::Submenu: {
                QMenu* sub = menu.addMenu(QString::fromStdString(entry.text));
                sub->setEnabled(entry.enabled);
                if (auto filled = fill_menu(*sub, entry.items, persistent, dispatch, standard);
                    !filled) {
                    return filled;
                }
                break;
            }
            case MenuEntry::Kind::Predefined: {
                // Edit items act on the page in front; the window handles them.
                static const std::map<std::string, std::pair<const char*, QKeySequence>> known = {
                    {"undo", {"Undo", QKeySequence::Undo}},
                    {"redo", {"Redo", QKeySequence::Redo}},
                    {"cut", {"Cut", QKeySequence::Cut}},
                    {"copy", {"Copy", QKeySequence::Copy}},
                    {"paste", {"Paste", QKeySequence::Paste}},
                    {"select_all", {"Select All", QKeySequence::SelectAll}},
                    {"close_window", {"Close Window", QKeySequence::Close}},
                    {"minimize", {"Minimize", QKeySequence("Ctrl+M")}},
                    {"zoom", {"Zoom", QKeySequence()}},
                    {"fullscreen", {"Toggle Full Screen", QKeySequence::FullScreen}},
                };
                // Looked up by the entry's text, not its id; the label shown comes from the table,
                // so "select_all" appears as "Select All".
                const auto found = known.find(entry.text);
                if (found == known.end()) {
                    return fail("no standard menu item `" + entry.text + "`");
                }
                QAction* action = menu.addAction(QString::fromUtf8(found->second.first));
                action->setShortcut(found->second.second);
                // The prefix tells these actions from ordinary items, whose data is the bare id:
                // "copy" is stored as "predefined:copy".
                action->setData(QString::fromStdString("predefined:" + entry.text));
                // Calling an empty std::function throws, so without a handler the action is shown
                // but left unconnected.
                if (standard) {
                    const std::string which = entry.text;
                    QObject::connect(action, &QAction::triggered, &menu,
                                     [standard, which] { standard(which); });
                }
                break;
            }
            case MenuEntry::Kind::Item:
            case MenuEntry::Kind::Check: {
                QAction* action = menu.addAction(QString::fromStdString(entry.text));
                action->setEnabled(entry.enabled);
                if (entry.kind == MenuEntry::Kind::Check) {
                    action->setCheckable(true);
                    action->setChecked(entry.checked);
                }
                if (!entry.accelerator.empty()) {
                    action->setShortcut(key_sequence(entry.accelerator));
                    // Drawn after the tab instead of Qt's own text for the key.
                    action->setText(action->text() + '\t' + shortcut_label(entry.accelerator));
                }
                action->setData(QString::fromStdString(entry.id));
                const std::string id = entry.id;
                // With the menu as context, the connection ends when that menu is destroyed, even
                // if the action were to outlive it. For check items Qt flips the mark before this
                // runs, and only the id is passed on, not the new state.
                QObject::connect(action, &QAction::triggered, &menu,
                                 [dispatch, id] { dispatch(id); });
                break;
            }
        }
    }
    return {};
}

}  // namespace qv::shell::qt

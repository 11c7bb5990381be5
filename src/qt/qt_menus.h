// Qt menus from the shell's menu entries.
#pragma once

#include <QKeySequence>
#include <QMenu>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv::shell::qt {

// "CmdOrCtrl+Shift+C" → Ctrl+Shift+C, "Alt+Cmd+L" → Alt+Meta+L, "Enter" → Return.
QKeySequence key_sequence(const std::string& accelerator);

// The key as this system writes it everywhere: "Alt+Cmd+L" → Alt+Super+L,
// "CmdOrCtrl+Enter" → Ctrl+Enter (Qt's own text says Meta+Alt+L).
QString shortcut_label(const std::string& accelerator);

// Appends the entries to `menu`. Persistent entries take the action kept
// under their id; items report their id through `dispatch`; standard items
// ("undo", "close_window", ...) call `standard` with their name. An item's
// key is drawn from its text, after a tab, as `shortcut_label` writes it. Fails for an
// unknown standard item or a persistent id that was never made.
Result<void> fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries,
                       const std::map<std::string, QAction*>& persistent,
                       const std::function<void(const std::string&)>& dispatch,
                       const std::function<void(const std::string&)>& standard = {});

}  // namespace qv::shell::qt

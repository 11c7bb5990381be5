// The desktop services of the shell: tray icon, menus, dialogs, the opener,
// clipboard, notifications and open at login.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QUrl>

#include "shell/qt/qt_shell.h"

namespace qv::shell::qt {
namespace {

// Fills in the sentence, so "the tray menu" gives "the tray menu is not available in this build".
// The plain Error converts to a Result of any type, which lets functions returning Result<void>
// and Result<bool> share it.
Error not_available(const char* what) {
    return Error{std::string(what) + " is not available in this build"};
}

}  // namespace

// ---- tray and menus --------------------------------------------------------

Result<void> QtShell::create_persistent_item(const MenuEntry& item) {
    return on_main<Result<void>>(
        [this, &item]() -> Result<void> {
            // The shell is the action's parent, so Qt deletes the action along with it and the map
            // holds only a plain pointer.
            auto* action = new QAction(QString::fromStdString(item.text), this);
            action->setEnabled(item.enabled);
            // A copy, because the triggered handler runs long after the caller's item may be gone.
            const std::string id = item.id;
            connect(action, &QAction::triggered, this, [this, id] {
                // The list is read at the time of the click, so listeners added after the item was
                // created are told as well.
                for (const auto& listener : menu_listeners_) {
                    listener(id);
                }
            });
            persistent_items_[id] = action;
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_item_text(const std::string& id, const std::string& text) {
    return on_main<Result<void>>(
        [this, &id, &text]() -> Result<void> {
            // Finds only items made by create_persistent_item; an unknown id is reported as an
            // error and creates nothing.
            const auto it = persistent_items_.find(id);
            if (it == persistent_items_.end()) {
                return fail("no menu item `" + id + "`");
            }
            it->second->setText(QString::fromStdString(text));
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::create_tray(const TraySpec&, TrayEventHandler) {
    return not_available("the tray icon");
}
Result<void> QtShell::set_tray_menu(const std::string&, const std::vector<MenuEntry>&) {
    return not_available("the tray menu");
}
Result<void> QtShell::set_tray_icon(const std::string&, const std::vector<std::uint8_t>&, bool) {
    return not_available("the tray icon");
}
Result<void> QtShell::set_tray_tooltip(const std::string&, const std::string&) {
    return not_available("the tray icon");
}
Result<void> QtShell::set_app_menu(const std::vector<MenuEntry>&) {
    return not_available("the application menu");
}
Result<void> QtShell::set_default_app_menu() {
    return not_available("the application menu");
}

// ---- dialogs, opener, clipboard, notifications, open at login --------------

void QtShell::pick_files(
    const FileDialogSpec&,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    // done is moved into the posted task, which therefore does not depend on the caller's copy. It
    // receives nullopt, which is distinct from an empty list of files.
    post_to_main([done = std::move(done)] { done(std::nullopt); });
}

void QtShell::pick_folder(const FolderDialogSpec&,
                          std::function<void(std::optional<std::filesystem::path>)> done) {
    post_to_main([done = std::move(done)] { done(std::nullopt); });
}

void QtShell::message_dialog(const MessageDialogSpec&, std::function<void(bool)> done) {
    post_to_main([done = std::move(done)] { done(true); });
}

Result<void> QtShell::open_url(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) {
        return fail("not a URL: " + url);
    }
    return on_main<Result<void>>(
        [&parsed]() -> Result<void> {
            // False means that the desktop did not accept the request; true does not tell whether
            // the page or file then loaded.
            if (!QDesktopServices::openUrl(parsed)) {
                return fail("no program opens " + parsed.toString().toStdString());
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::open_path(const std::filesystem::path& path) {
    return open_url(
        QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString());
}

// Opens the folder that holds the path, without selecting the entry in it: for /tmp/a.mp4 that is
// /tmp.
Result<void> QtShell::reveal_path(const std::filesystem::path& path) {
    return open_path(path.parent_path());
}

Result<void> QtShell::clipboard_write(const std::string& text) {
    // Qt's clipboard belongs to the GUI thread, so the text is set there whichever thread calls.
    return on_main<Result<void>>(
        [&text]() -> Result<void> {
            QGuiApplication::clipboard()->setText(QString::fromStdString(text));
            return {};
        },
        fail("the application is shutting down"));
}

NotificationResponse QtShell::notify(const Notification&) {
    return NotificationResponse::Error;
}

Result<void> QtShell::autostart_enable() {
    return not_available("open at login");
}
Result<void> QtShell::autostart_disable() {
    return not_available("open at login");
}
Result<bool> QtShell::autostart_enabled() {
    return not_available("open at login");
}

}  // namespace qv::shell::qt

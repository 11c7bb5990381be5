// The desktop services of the shell: tray icon, menus, dialogs, the opener,
// clipboard, notifications and open at login.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

#include "base/home_folder.h"
#include "qt/qt_menus.h"
#include "qt/qt_notifications.h"
#include "qt/qt_shell.h"
#include "qt/status_notifier_item.h"
#include "qt/xembed_tray_watch.h"
#include "updates/install_layout.h"

namespace qv::shell::qt {
namespace {

// The tray icon is served as a StatusNotifierItem, which any panel that
// comes later finds too. Qt's own tray icon (XEmbed) is shown only while no
// StatusNotifierWatcher has ever been seen and an XEmbed tray is there: a
// panel that speaks both would otherwise show the icon twice.
struct TrayState {
    // Null until `create_tray` succeeds, and the mark by which the other tray calls tell whether
    // there is a tray. The shell is its parent.
    StatusNotifierItem* item = nullptr;
    // Null whenever Qt's own icon is not shown, so each use tests it first.
    QSystemTrayIcon* xembed = nullptr;
    // Set at the first registration and not cleared here, so a watcher that goes away later does
    // not bring the XEmbed icon back.
    bool watcher_has_item = false;
    std::string id;
    // Kept so that an XEmbed icon made long after `create_tray` reports its clicks to the same
    // handler.
    std::function<void(TrayEvent::Kind, TrayEvent::Button)> deliver;
    // Owned here; both icons are handed the plain pointer, so they must get a new menu before this
    // one is replaced.
    std::unique_ptr<QMenu> menu;
    // Where the host said the last click was; hosts of the item protocol
    // tell no icon geometry.
    std::optional<QPoint> clicked_at;
};

// One state for the process, without a lock: the functions that change it do so on the main
// thread.
TrayState& tray_state() {
    static TrayState state;
    return state;
}

// The tray pictures are drawn to read on dark and light panels alike, so
// they are shown as they are: Linux panels do not recolour a template.
QIcon tray_picture(const QImage& picture) {
    return QIcon(QPixmap::fromImage(picture));
}

// Qt's own tray icon, for an XEmbed tray; the menu is the tray menu.
void make_xembed_icon(QObject* parent) {
    // Needs `item` and `deliver` to be set already.
    TrayState& tray = tray_state();
    // The item keeps the picture and tooltip an icon made later starts with.
    tray.xembed = new QSystemTrayIcon(tray_picture(tray.item->picture()), parent);
    tray.xembed->setToolTip(tray.item->tooltip());
    // There may be no menu yet; `set_tray_menu` then hands it to this icon when it comes.
    if (tray.menu) {
        tray.xembed->setContextMenu(tray.menu.get());
    }
    const auto deliver = tray.deliver;
    // Qt's activation reasons are turned into the events that the item's handlers also give, so
    // the handler cannot tell which of the two icons was clicked.
    QObject::connect(tray.xembed, &QSystemTrayIcon::activated, parent,
                     [deliver](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 deliver(TrayEvent::Kind::Click, TrayEvent::Button::Left);
                                 break;
                             case QSystemTrayIcon::Context:
                                 deliver(TrayEvent::Kind::Click, TrayEvent::Button::Right);
                                 break;
                             case QSystemTrayIcon::MiddleClick:
                                 deliver(TrayEvent::Kind::Click, TrayEvent::Button::Middle);
                                 break;
                             case QSystemTrayIcon::DoubleClick:
                                 deliver(TrayEvent::Kind::DoubleClick, TrayEvent::Button::Left);
                                 break;
                             default:
                                 break;
                         }
                     });
    tray.xembed->show();
}

Result<QImage> decode_png(const std::vector<std::uint8_t>& png) {
    QImage image;
    // Empty or damaged data gives an error. Callers decode before they change the tray, so a bad
    // picture leaves the old one in place.
    if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) {
        return fail("the tray picture is not a PNG image");
    }
    return image;
}

// "*.[mM][pP]4": file dialogs match patterns with the case of the name.
QString any_case_pattern(const std::string& extension) {
    QString pattern = "*.";
    for (const QChar c : QString::fromStdString(extension)) {
        if (c.isLetter()) {
            pattern += QString("[%1%2]").arg(c.toLower()).arg(c.toUpper());
        } else {
            pattern += c;
        }
    }
    return pattern;
}

QString autostart_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const QString home = QFile::decodeName(home_dir().value_or(std::filesystem::path()).c_str());
    // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks. With it
    // unset and a home of /home/u, the entry lies in /home/u/.config/autostart. Enabling,
    // disabling and asking all use this one path, which also depends on the application name.
    const QString base =
        config != nullptr && config[0] == '/' ? QString::fromLocal8Bit(config) : home + "/.config";
    return base + "/autostart/" + QCoreApplication::applicationName() + ".desktop";
}

// The Exec value of a desktop entry: quoted, with the characters the entry
// format reserves escaped.
QString exec_value(const QString& program) {
    // Two layers of escaping are undone when the entry is read, first that of the string value and
    // then that of the quoted argument. The program /opt/a$b becomes "/opt/a\\$b" in the file,
    // quotes included.
    QString quoted;
    for (const QChar c : program) {
        if (c == '"' || c == '`' || c == '$') {
            // Two backslashes in the file read as one, which then escapes the
            // character inside the quotes.
            quoted += QString("\\\\") + c;
        } else if (c == '\\') {
            // Four in the file read as two, and inside the quotes those two read as one.
            quoted += QString(4, '\\');
        } else if (c == '%') {
            // A single percent sign would start a field code such as %f; doubled, it stands for
            // itself.
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return "\"" + quoted + "\"";
}

// The TryExec value: a plain string, only the entry format's escapes.
QString try_exec_value(const QString& program) {
    QString out;
    for (const QChar c : program) {
        // There is no quoting layer here, so two backslashes are enough, and quotes or percent
        // signs stay as they are.
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool QtShell::tray_host_available() {
    return on_main<bool>(
        [] {
            const TrayState& tray = tray_state();
            // An XEmbed icon exists only where a tray was found for it, so it is enough alone. The
            // item counts only when it is on the bus and a watcher is there to show it.
            return tray.xembed != nullptr ||
                   (tray.item != nullptr && tray.item->served() && tray.item->watcher_present());
        },
        false);
}

void QtShell::set_tray_host_handler(std::function<void()> handler) {
    // There is one handler; a new one replaces the one before.
    tray_host_handler_ = std::move(handler);
}

void QtShell::tray_host_appeared() {
    // Called when a watcher registers the item or an XEmbed tray appears later. An icon made
    // within `create_tray` itself is not announced here; `tray_host_available` tells of that one.
    if (tray_host_handler_) {
        tray_host_handler_();
    }
}

std::optional<QRect> QtShell::tray_geometry() const {
    const TrayState& tray = tray_state();
    // The XEmbed icon comes first because it alone knows its real rectangle; an invalid or empty
    // one falls through to the last click.
    if (tray.xembed != nullptr) {
        const QRect area = tray.xembed->geometry();
        if (area.isValid() && !area.isEmpty()) {
            return area;
        }
    }
    if (tray.clicked_at) {
        // A click at (1900, 10) gives a rectangle of one pixel there, enough to place a window by.
        return QRect(*tray.clicked_at, QSize(1, 1));
    }
    // Neither icon has given a position yet, so the caller has to place its window by other means.
    return std::nullopt;
}

void QtShell::dispatch_menu_event(const std::string& id) {
    // Each listener hears every id and has to pick out its own.
    for (const auto& listener : menu_listeners_) {
        listener(id);
    }
}

// ---- tray and menus --------------------------------------------------------

Result<void> QtShell::create_persistent_item(const MenuEntry& item) {
    // `item` is captured by reference, which holds because `on_main` returns the lambda's result
    // and so has to wait for it. The other calls of this kind rely on the same.
    return on_main<Result<void>>(
        [this, &item]() -> Result<void> {
            // The shell as parent keeps the action alive across menus, and it is also the mark by
            // which `set_tray_menu` knows a persistent item.
            auto* action = new QAction(QString::fromStdString(item.text), this);
            action->setEnabled(item.enabled);
            // A copy for the connection, which lives on after `item` is gone.
            const std::string id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { dispatch_menu_event(id); });
            persistent_items_[id] = action;
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_item_text(const std::string& id, const std::string& text) {
    return on_main<Result<void>>(
        [this, &id, &text]() -> Result<void> {
            const auto it = persistent_items_.find(id);
            if (it == persistent_items_.end()) {
                return fail("no menu item `" + id + "`");
            }
            // The action is shared with the menu that shows it, so the new text appears without a
            // rebuild.
            it->second->setText(QString::fromStdString(text));
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::create_tray(const TraySpec& spec, TrayEventHandler handler) {
    return on_main<Result<void>>(
        [this, &spec, &handler]() -> Result<void> {
            // Decoded first, so that a bad picture fails before any tray state has changed.
            auto picture = decode_png(spec.png);
            if (!picture) {
                return fail(picture.error());
            }
            TrayState& tray = tray_state();
            // Only one tray can exist in the process, whatever its id; the error names the one
            // already there.
            if (tray.item != nullptr) {
                return fail("a tray icon `" + tray.id + "` already exists");
            }
            tray.id = spec.id;
            const QString tooltip = QString::fromStdString(spec.tooltip);
            // Holds its own copy of the handler, since the caller's reference ends with this call.
            const auto deliver = [handler](TrayEvent::Kind kind, TrayEvent::Button button) {
                TrayEvent event;
                event.kind = kind;
                // Both kinds of icon report a finished click, not a press and a release, so the
                // state is fixed.
                event.state = TrayEvent::ButtonState::Up;
                event.button = button;
                if (handler) {
                    handler(event);
                }
            };
            StatusNotifierItem::Handlers handlers;
            handlers.activate = [deliver](QPoint at) {
                // (0, 0) is what hosts send that do not know the point.
                tray_state().clicked_at = at.isNull() ? std::nullopt : std::optional<QPoint>(at);
                // Delivered after the point is stored, so a handler that asks for `tray_geometry`
                // gets the place of this very click, or no stale one when the host did not know
                // it.
                deliver(TrayEvent::Kind::Click, TrayEvent::Button::Left);
            };
            // The point is dropped, so a middle click does not move the remembered position.
            handlers.secondary_activate = [deliver](QPoint) {
                deliver(TrayEvent::Kind::Click, TrayEvent::Button::Middle);
            };
            // Hosts that do not read the exported menu ask for it here.
            handlers.context_menu = [deliver](QPoint at) {
                // Looked up at the time of the click, because `set_tray_menu` may have replaced
                // the menu since.
                if (QMenu* menu = tray_state().menu.get()) {
                    // `popup` returns at once, so the click below is delivered while the menu is
                    // still open.
                    menu->popup(at.isNull() ? QCursor::pos() : at);
                }
                deliver(TrayEvent::Kind::Click, TrayEvent::Button::Right);
            };
            tray.item = new StatusNotifierItem(QString::fromStdString(context_.config.identifier),
                                               QCoreApplication::applicationName(),
                                               std::move(handlers), this);
            // Picture, tooltip and `deliver` must all be in place before `make_xembed_icon` can
            // run, as it copies them from here.
            tray.item->set_picture(*picture);
            tray.item->set_tooltip(tooltip);
            tray.deliver = deliver;
            // Once a watcher has the item, the XEmbed icon would be a second one.
            connect(tray.item, &StatusNotifierItem::registered_with_watcher, this, [this] {
                TrayState& state = tray_state();
                // Set before the icon goes, so that an XEmbed tray appearing afterwards does not
                // make a second one.
                state.watcher_has_item = true;
                if (state.xembed != nullptr) {
                    // Hiding takes the icon out of the tray now; the deletion waits for the event
                    // loop, and the null pointer stops the other functions from using it
                    // meanwhile.
                    state.xembed->hide();
                    state.xembed->deleteLater();
                    state.xembed = nullptr;
                }
                tray_host_appeared();
            });
            // An XEmbed tray that starts later gets the icon too, unless a
            // watcher has it by then.
            auto* xembed_watch = new XEmbedTrayWatch(this);
            connect(xembed_watch, &XEmbedTrayWatch::appeared, this, [this] {
                TrayState& state = tray_state();
                if (state.xembed != nullptr || state.watcher_has_item) {
                    return;  // Qt's icon docks again by itself
                }
                make_xembed_icon(this);
                tray_host_appeared();
            });
            // At the start the XEmbed icon is made only when the item has no host and such a tray
            // is already running. If a watcher comes later, the registration above removes it
            // again.
            if ((!tray.item->served() || !tray.item->watcher_present()) &&
                XEmbedTrayWatch::present()) {
                make_xembed_icon(this);
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_tray_menu(const std::string& tray_id,
                                    const std::vector<MenuEntry>& menu) {
    return on_main<Result<void>>(
        [this, &tray_id, &menu]() -> Result<void> {
            TrayState& tray = tray_state();
            // Built completely before anything is swapped, so a menu that cannot be filled leaves
            // the present one in use.
            auto built = std::make_unique<QMenu>();
            if (auto filled = fill_menu(*built, menu, persistent_items_,
                                        [this](const std::string& id) { dispatch_menu_event(id); });
                !filled) {
                return filled;
            }
            // An unknown tray counts as success here, while `set_tray_icon` and `set_tray_tooltip`
            // report it as an error.
            if (tray.item == nullptr || tray.id != tray_id) {
                return {};  // no such tray: the menu is dropped
            }
            // Persistent items move to the new menu; the old one must not delete them.
            if (tray.menu) {
                // `actions()` returns its list by value, so removing from the menu does not
                // disturb the loop. Items made for this one menu have another parent and go away
                // with it.
                for (QAction* action : tray.menu->actions()) {
                    if (action->parent() == this) {
                        tray.menu->removeAction(action);
                    }
                }
            }
            // Both icons get the new menu before the assignment below destroys the old one, so
            // neither is left pointing at a deleted menu.
            tray.item->set_menu(built.get());
            if (tray.xembed != nullptr) {
                tray.xembed->setContextMenu(built.get());
            }
            tray.menu = std::move(built);
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_tray_icon(const std::string& tray_id,
                                    const std::vector<std::uint8_t>& png, bool as_template) {
    (void)as_template;  // see tray_picture
    return on_main<Result<void>>(
        [&tray_id, &png]() -> Result<void> {
            TrayState& tray = tray_state();
            if (tray.item == nullptr || tray.id != tray_id) {
                return fail("no tray icon `" + tray_id + "`");
            }
            auto picture = decode_png(png);
            if (!picture) {
                return fail(picture.error());
            }
            // The item is updated even when only the XEmbed icon is visible, because an icon made
            // later starts from the item's picture.
            tray.item->set_picture(*picture);
            if (tray.xembed != nullptr) {
                tray.xembed->setIcon(tray_picture(*picture));
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
    return on_main<Result<void>>(
        [&tray_id, &text]() -> Result<void> {
            TrayState& tray = tray_state();
            if (tray.item == nullptr || tray.id != tray_id) {
                return fail("no tray icon `" + tray_id + "`");
            }
            const QString tooltip = QString::fromStdString(text);
            // As with the picture, the item holds the current text for an XEmbed icon that may be
            // made later.
            tray.item->set_tooltip(tooltip);
            if (tray.xembed != nullptr) {
                tray.xembed->setToolTip(tooltip);
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_app_menu(const std::vector<MenuEntry>& menu) {
    // Checked now, so that a menu that cannot be built falls back at once.
    QMenu probe;
    // An empty map and a callback that does nothing keep the trial apart from the shell: no
    // persistent action is put into a menu that ends with this call.
    std::map<std::string, QAction*> none;
    if (auto filled = fill_menu(probe, menu, none, [](const std::string&) {}); !filled) {
        return filled;
    }
    // Kept as entries, not as a built menu, and only once the trial has passed; a failure leaves
    // the former menu.
    app_menu_ = menu;
    return {};
}

Result<void> QtShell::set_default_app_menu() {
    // An empty list stands for the default menu.
    app_menu_.clear();
    return {};
}

// ---- dialogs ---------------------------------------------------------------

void QtShell::pick_files(
    const FileDialogSpec& spec,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    // Everything is captured by value, because the caller returns before the dialog is even made.
    post_to_main([spec, done = std::move(done)] {
        auto* dialog = new QFileDialog(nullptr, QString::fromStdString(spec.title));
        // The dialog has no parent, so closing it is what frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        QStringList filters;
        for (const auto& filter : spec.filters) {
            QStringList patterns;
            for (const auto& extension : filter.extensions) {
                patterns << any_case_pattern(extension);
            }
            // A filter Video with mp4 and mov becomes "Video (*.[mM][pP]4 *.[mM][oO][vV])".
            filters << QString::fromStdString(filter.name) + " (" + patterns.join(' ') + ")";
        }
        // Without filters the dialog keeps its own default instead of getting an empty list.
        if (!filters.isEmpty()) {
            dialog->setNameFilters(filters);
        }
        if (spec.directory) {
            dialog->setDirectory(QString::fromStdString(spec.directory->string()));
        }
        // `finished` comes for a choice as well as for a cancel. The flag, shared by both
        // connections, keeps it from answering a second time after files were chosen.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                         [done, answered](const QStringList& files) {
                             *answered = true;
                             std::vector<std::filesystem::path> paths;
                             for (const QString& file : files) {
                                 // Encoded back to the bytes the file system uses, which the path
                                 // then carries unchanged.
                                 paths.emplace_back(QFile::encodeName(file).toStdString());
                             }
                             done(std::move(paths));
                         });
        QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
            if (!*answered) {
                // No value means cancelled, which is different from an empty list.
                done(std::nullopt);
            }
        });
        // `open` does not wait, so the main loop goes on and the answer comes through the
        // connections.
        dialog->open();
    });
}

void QtShell::pick_folder(const FolderDialogSpec& spec,
                          std::function<void(std::optional<std::filesystem::path>)> done) {
    post_to_main([spec, done = std::move(done)] {
        auto* dialog = new QFileDialog(nullptr, QString::fromStdString(spec.title));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        // Files are left out of the listing, since only a folder can be chosen.
        dialog->setOption(QFileDialog::ShowDirsOnly);
        if (spec.directory) {
            dialog->setDirectory(QString::fromStdString(spec.directory->string()));
        }
        // The same arrangement as in `pick_files`: one answer, whether a folder is chosen or the
        // dialog is cancelled.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [done, answered](const QString& folder) {
                             *answered = true;
                             done(std::filesystem::path(QFile::encodeName(folder).toStdString()));
                         });
        QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
            if (!*answered) {
                done(std::nullopt);
            }
        });
        dialog->open();
    });
}

void QtShell::message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> done) {
    post_to_main([spec, done = std::move(done)] {
        auto* box = new QMessageBox();
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle(QString::fromStdString(spec.title));
        box->setText(QString::fromStdString(spec.title));
        box->setInformativeText(QString::fromStdString(spec.message));
        QPushButton* ok =
            box->addButton(QString::fromStdString(spec.ok_label), QMessageBox::AcceptRole);
        box->addButton(QString::fromStdString(spec.cancel_label), QMessageBox::RejectRole);
        // Enter therefore accepts.
        box->setDefaultButton(ok);
        // The clicked button is compared instead of using the result code, which for buttons with
        // labels of their own does not simply mean accepted. Escape or closing the window counts
        // as the cancel button and gives false.
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, ok, done](int) { done(box->clickedButton() == ok); });
        box->open();
    });
}

// ---- opener, clipboard, notifications, open at login -----------------------

Result<void> QtShell::open_url(const std::string& url) {
    // Strict parsing reports malformed text instead of repairing it. The scheme is tested
    // separately because "notes.txt" is a valid relative URL, yet nothing could be opened by it.
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) {
        return fail("not a URL: " + url);
    }
    return on_main<Result<void>>(
        [&parsed]() -> Result<void> {
            if (!QDesktopServices::openUrl(parsed)) {
                return fail("no program opens " + parsed.toString().toStdString());
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::open_path(const std::filesystem::path& path) {
    // Built from a path, not parsed as text, so a '#' in a file name stays part of the name
    // instead of starting a fragment.
    const QUrl url = QUrl::fromLocalFile(QFile::decodeName(path.c_str()));
    return on_main<Result<void>>(
        [&url]() -> Result<void> {
            if (!QDesktopServices::openUrl(url)) {
                return fail("no program opens " + url.toLocalFile().toStdString());
            }
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::reveal_path(const std::filesystem::path& path) {
    // The file manager shows the file selected; without one, its folder opens.
    QDBusInterface manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", QDBusConnection::sessionBus());
    if (manager.isValid()) {
        const QString uri = QUrl::fromLocalFile(QFile::decodeName(path.c_str())).toString();
        // The arguments are the list of URIs and an empty startup id. The call waits for its
        // reply, so a file manager that answers with an error still leads to the folder below.
        const QDBusMessage reply = manager.call("ShowItems", QStringList{uri}, QString());
        if (reply.type() != QDBusMessage::ErrorMessage) {
            return {};
        }
    }
    // For /home/u/a.mp4 this opens /home/u, without a selection.
    return open_path(path.parent_path());
}

Result<void> QtShell::clipboard_write(const std::string& text) {
    return on_main<Result<void>>(
        [&text]() -> Result<void> {
            QClipboard* clipboard = QGuiApplication::clipboard();
            // A missing clipboard is reported to the caller as an error, not passed over as if the
            // text had been copied.
            if (clipboard == nullptr) {
                return fail("no clipboard");
            }
            clipboard->setText(QString::fromStdString(text));
            return {};
        },
        fail("the application is shutting down"));
}

void QtShell::notify(const Notification& notification,
                     std::function<void(NotificationResponse)> responded) {
    notifications_->post(notification, std::move(responded));
}

Result<void> QtShell::autostart_enable() {
    const QString file = autostart_file();
    // Succeeds as well when the folder is already there.
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        return fail("cannot create " + QFileInfo(file).absolutePath().toStdString());
    }
    // The text goes to a temporary file that replaces the entry only on `commit`, so a failed
    // write leaves the earlier entry whole.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        return fail(out.errorString().toStdString());
    }
    // The installed launcher when there is one, so login starts whatever
    // version is current; else this very program.
    QString program = QCoreApplication::applicationFilePath();
    const QString launcher = QString::fromStdString(user_launcher().string());
    // An empty path or a launcher without execute permission keeps the running program.
    if (!launcher.isEmpty() && QFileInfo(launcher).isExecutable()) {
        program = launcher;
    }
    // TryExec lets the desktop skip the entry once the program is gone. The enabled key is written
    // out because `autostart_enabled` and desktop tools look at it.
    const QString entry =
        "[Desktop Entry]\nType=Application\nName=" + QCoreApplication::applicationName() +
        "\nIcon=" + QString::fromStdString(context_.config.identifier) +
        "\nExec=" + exec_value(program) + "\nTryExec=" + try_exec_value(program) +
        "\nX-GNOME-Autostart-enabled=true\n";
    // The result is not tested here: QSaveFile remembers a write error and `commit` then fails.
    out.write(entry.toUtf8());
    if (!out.commit()) {
        return fail(out.errorString().toStdString());
    }
    return {};
}

Result<void> QtShell::autostart_disable() {
    QFile file(autostart_file());
    // A missing file is already the wanted state, so disabling twice succeeds both times.
    if (file.exists() && !file.remove()) {
        return fail(file.errorString().toStdString());
    }
    return {};
}

Result<bool> QtShell::autostart_enabled() {
    QFile file(autostart_file());
    if (!file.exists()) {
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(file.errorString().toStdString());
    }
    const QString text = QString::fromUtf8(file.readAll());
    // An entry can be present and still switched off by either key. The newline before Hidden ties
    // the match to the start of a line, so a longer key that merely ends in Hidden does not count.
    return !text.contains("\nHidden=true") && !text.contains("X-GNOME-Autostart-enabled=false");
}

}  // namespace qv::shell::qt

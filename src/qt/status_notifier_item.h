// The tray icon as a StatusNotifierItem on the session bus (the protocol
// of today's panels), with its menu exported over com.canonical.dbusmenu.
// Panels learn of items from the StatusNotifierWatcher; the item follows the
// watcher's name and registers whenever a watcher takes it, also one that
// starts after us (autostart often runs before the panel) or comes back
// after a restart. Qt's own tray looks for a watcher once, at creation.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>

class QMenu;

namespace qv::shell::qt {

class DBusMenuExporter;
class SniAdaptor;

class StatusNotifierItem final : public QObject {
    Q_OBJECT
  public:
    struct Handlers {
        // Where the host says it was clicked, in screen coordinates; (0, 0)
        // from hosts that do not tell.
        std::function<void(QPoint)> activate;
        std::function<void(QPoint)> secondary_activate;
        std::function<void(QPoint)> context_menu;
    };

    StatusNotifierItem(const QString& id, const QString& title, Handlers handlers, QObject* parent);
    ~StatusNotifierItem() override;

    // False without a session bus: the item cannot be served at all.
    bool served() const { return served_; }
    // A watcher owns its name now.
    bool watcher_present() const;

    void set_picture(const QImage& picture);
    void set_tooltip(const QString& text);
    // Not owned; the menu's actions are exported as they are at each call.
    void set_menu(QMenu* menu);

    // What the bus adaptor reads and calls.
    const QString& id() const { return id_; }
    const QString& title() const { return title_; }
    const QString& tooltip() const { return tooltip_; }
    const QImage& picture() const { return picture_; }
    const Handlers& handlers() const { return handlers_; }

  signals:
    // A watcher has accepted the item: a host is there to show it.
    void registered_with_watcher();

  private:
    void register_with_watcher();

    QString id_;
    QString title_;
    QString tooltip_;
    QImage picture_;
    Handlers handlers_;
    QString service_;
    bool served_ = false;
    SniAdaptor* adaptor_ = nullptr;
    DBusMenuExporter* menu_exporter_ = nullptr;
};

}  // namespace qv::shell::qt

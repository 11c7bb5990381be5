// The global shortcut through the desktop portal's GlobalShortcuts
// interface, the one way a Wayland desktop lets a program hear a key while
// another program has the focus: a session, the shortcut bound in it with
// its preferred trigger (the desktop may ask the user, who may choose
// another), then Activated and Deactivated for every press and release.
#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>

#include "base/result.h"
#include "shell/shell.h"

namespace qv::shell::qt {

class PortalShortcut final : public QObject {
    Q_OBJECT
  public:
    explicit PortalShortcut(QObject* parent = nullptr);

    // Whether the session bus has a portal that offers global shortcuts.
    static bool offered();

    // Starts binding `id`; the answer comes later, from the desktop, and
    // `bound` hears it once: bound, refused, or no answer in time.
    void bind(const QString& id, const QString& description, const QString& preferred_trigger,
              std::function<void(KeyState)> handler, std::function<void(Result<void>)> bound);

  private slots:
    void on_session_created(uint response, const QVariantMap& results);
    void on_bound(uint response, const QVariantMap& results);
    void on_activated(const QDBusMessage& signal);
    void on_deactivated(const QDBusMessage& signal);

  private:
    // Calls `method` with a request whose Response goes to `slot`.
    void request(const QString& method, QList<QVariant> args, QVariantMap options,
                 const char* slot);
    bool ours(const QDBusMessage& signal) const;
    // Hands the outcome to `bound_` the first time only.
    void settle(const Result<void>& outcome);

    QString id_;
    QString description_;
    QString trigger_;
    QString session_;
    std::function<void(KeyState)> handler_;
    std::function<void(Result<void>)> bound_;
    QTimer no_answer_;
    int requests_ = 0;
};

// "alt+super+KeyL" as the portal writes triggers ("ALT+LOGO+l"); empty when
// a part is not understood.
QString portal_trigger(const std::string& shortcut);

}  // namespace qv::shell::qt

#include "qt/qt_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace qv::shell::qt {
namespace {

const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

NotificationWatcher& NotificationWatcher::instance() {
    static NotificationWatcher* watcher = [] {
        auto* made = new NotificationWatcher();
        made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return *watcher;
}

NotificationWatcher::NotificationWatcher() {
    auto bus = QDBusConnection::sessionBus();
    connected_ = bus.isConnected() &&
                 bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                             SLOT(on_action(uint, QString))) &&
                 bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                             SLOT(on_closed(uint, uint)));
}

NotificationResponse NotificationWatcher::post(const Notification& notification) {
    if (!connected_) {
        return NotificationResponse::Error;
    }
    QDBusInterface server(kService, kPath, kInterface, QDBusConnection::sessionBus());
    if (!server.isValid()) {
        return NotificationResponse::Error;
    }
    QString body = QString::fromStdString(notification.body);
    if (!notification.subtitle.empty()) {
        body = QString::fromStdString(notification.subtitle) + "\n" + body;
    }
    QVariantMap hints;
    hints["desktop-entry"] = QString::fromStdString(notification.app_id);
    hints["suppress-sound"] = !notification.sound;
    if (notification.sound) {
        hints["sound-name"] = QStringLiteral("message-new-instant");
    }
    const QDBusReply<uint> reply =
        server.call("Notify", QStringLiteral("Quorvella"), uint(0), QString(),
                    QString::fromStdString(notification.title), body,
                    QStringList{"default", "Open"}, hints, -1);
    if (!reply.isValid()) {
        return NotificationResponse::Error;
    }
    const uint id = reply.value();
    std::unique_lock lock(mutex_);
    if (const auto early = early_.find(id); early != early_.end()) {
        const auto response = early->second;
        early_.erase(early);
        return response;
    }
    waiting_[id] = std::nullopt;
    cv_.wait(lock, [&] { return waiting_[id].has_value(); });
    const auto response = *waiting_[id];
    waiting_.erase(id);
    return response;
}

void NotificationWatcher::answer(uint id, NotificationResponse response) {
    std::lock_guard lock(mutex_);
    const auto waiter = waiting_.find(id);
    if (waiter == waiting_.end()) {
        // The server tells every client about every notification; keep only
        // a few, for the answer that can beat our own wait.
        early_.emplace(id, response);
        while (early_.size() > 32) {
            early_.erase(early_.begin());
        }
        return;
    }
    if (!waiter->second) {
        waiter->second = response;
        cv_.notify_all();
    }
}

void NotificationWatcher::on_action(uint id, const QString& key) {
    answer(id,
           key == "default" ? NotificationResponse::Clicked : NotificationResponse::ActionButton);
}

void NotificationWatcher::on_closed(uint id, uint reason) {
    (void)reason;
    answer(id, NotificationResponse::Closed);
}

}  // namespace qv::shell::qt

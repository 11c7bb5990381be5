#include "qt/qt_notifications.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QImage>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace qv::shell::qt {
namespace {

const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";

// Servers that lose a notification without a word would keep its callback
// for good; the oldest ids go first beyond this.
constexpr std::size_t kMaxWaiting = 64;

// The application's picture as the "image-data" hint (iiibiiay), so the
// notification shows it before any icon theme knows the application.
std::optional<QVariant> icon_hint() {
    const QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) {
        return std::nullopt;
    }
    const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull()) {
        return std::nullopt;
    }
    QDBusArgument argument;
    argument.beginStructure();
    // Order and types have to match the signature: width, height, bytes per row, alpha flag, bits
    // per sample, channels, pixels. A 64 by 64 picture gives 64, 64, 256, true, 8, 4 and 16384
    // bytes of pixels.
    argument << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(image.constBits()),
                           int(image.sizeInBytes()));
    argument.endStructure();
    return QVariant::fromValue(argument);
}

QString markup_escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    // One pass over the source text never looks at what it has written, so the ampersand of an
    // entity just added is not escaped a second time.
    for (const QChar c : text) {
        if (c == '&') {
            out += QStringLiteral("&amp;");
        } else if (c == '<') {
            out += QStringLiteral("&lt;");
        } else if (c == '>') {
            out += QStringLiteral("&gt;");
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

NotificationCenter::NotificationCenter(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    listening_ = bus.isConnected() &&
                 bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                             SLOT(on_action(uint, QString))) &&
                 bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                             SLOT(on_closed(uint, uint)));
    if (!listening_) {
        return;
    }
    // A service that starts later (one a session's autostart runs after
    // ours), or one that replaces another, may read bodies differently.
    auto* owners =
        new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& new_owner) {
                // Asking a name nobody owns could start a service the user
                // has just stopped; the next owner is asked when it comes.
                if (!new_owner.isEmpty()) {
                    ask_capabilities();
                }
            });
    ask_capabilities();
}

void NotificationCenter::ask_capabilities() {
    // A server that does not answer is taken to read plain text, as the
    // notification protocol's default is.
    body_markup_.reset();
    const std::uint64_t ask_number = ++asks_;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ask, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, ask_number](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                if (ask_number != asks_) {
                    return;
                }
                const QDBusPendingReply<QStringList> reply = *done;
                body_markup_ = !reply.isError() && reply.value().contains("body-markup");
                auto held = std::move(held_);
                held_.clear();
                for (auto& [notification, responded] : held) {
                    send(notification, std::move(responded));
                }
            });
}

void NotificationCenter::post(const Notification& notification, Responded responded) {
    // The closure holds copies of both arguments, as the caller may have returned before it runs.
    QMetaObject::invokeMethod(
        this, [this, notification, responded] { post_on_main(notification, responded); },
        Qt::QueuedConnection);
}

void NotificationCenter::post_on_main(const Notification& notification, Responded responded) {
    const auto failed = [&responded] {
        if (responded) {
            responded(NotificationResponse::Error);
        }
    };
    // This test has to come first: without a listener the capabilities are never asked for, and
    // the post would stay in held_ for good.
    if (!listening_) {
        return failed();
    }
    // Asks whether the server's answer is known, not what it was: an optional that holds false
    // passes on to send.
    if (!body_markup_) {
        held_.emplace_back(notification, std::move(responded));
        return;
    }
    send(notification, std::move(responded));
}

void NotificationCenter::send(const Notification& notification, Responded responded) {
    QString body = QString::fromStdString(notification.body);
    if (!notification.subtitle.empty()) {
        body = QString::fromStdString(notification.subtitle) + "\n" + body;
    }
    // Subtitle and body are already joined here, so one pass escapes both.
    if (body_markup_.value_or(false)) {
        body = markup_escaped(body);
    }
    QVariantMap hints;
    hints["desktop-entry"] = QString::fromStdString(notification.app_id);
    hints["suppress-sound"] = !notification.sound;
    if (notification.sound) {
        hints["sound-name"] = QStringLiteral("message-new-instant");
    }
    if (const auto image = icon_hint()) {
        hints["image-data"] = *image;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The 0 asks for a new notification instead of replacing one, and the -1 leaves the expiry to
    // the server. Actions come in pairs of key and label, so "default" is the key that on_action
    // compares with.
    call << QStringLiteral("Quorvella") << uint(0) << QString::fromStdString(notification.app_id)
         << QString::fromStdString(notification.title) << body << QStringList{"default", "Open"}
         << hints << int(-1);
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, responded](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isError()) {
                    if (responded) {
                        responded(NotificationResponse::Error);
                    }
                    return;
                }
                // The reply comes before any signal about its id: one
                // connection keeps the server's messages in order.
                waiting_[reply.value()] = responded;
                // The map is sorted by id, so begin() is the lowest one. A callback dropped here
                // is not run.
                while (waiting_.size() > kMaxWaiting) {
                    waiting_.erase(waiting_.begin());
                }
            });
}

void NotificationCenter::answer(uint id, NotificationResponse response) {
    // The server tells every client of every notification; ids not ours are
    // not in the table.
    const auto waiter = waiting_.find(id);
    if (waiter == waiting_.end()) {
        return;
    }
    // The entry is gone before the callback runs, so the callback may post again, and the close
    // signal that follows a click finds nothing: a callback is answered once at most.
    const Responded responded = std::move(waiter->second);
    waiting_.erase(waiter);
    if (responded) {
        responded(response);
    }
}

void NotificationCenter::on_action(uint id, const QString& key) {
    answer(id,
           key == "default" ? NotificationResponse::Clicked : NotificationResponse::ActionButton);
}

void NotificationCenter::on_closed(uint id, uint reason) {
    (void)reason;
    answer(id, NotificationResponse::Closed);
}

}  // namespace qv::shell::qt

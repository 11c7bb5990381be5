// Every tray picture through the tray item itself, on the session bus it is
// started with: the item shows each embedded picture in turn, and a second
// connection reads its IconPixmap back as a panel would and rates the
// largest pixmap on a dark and a light panel. One JSON line per picture;
// exits 1 when a picture reads on either panel with less than a fifth.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>
#include <cstdio>

#include "qt/status_notifier_item.h"
#include "tools/panel_contrast.h"
#include "ui/tray_icons.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    qv::shell::qt::StatusNotifierItem item("tray-pictures", "Quorvella", {}, nullptr);
    if (!item.served()) {
        std::fprintf(stderr, "tray_pictures: the item cannot be served on the session bus\n");
        return 2;
    }
    QDBusConnection panel = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "panel");
    const QString service = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    int poor = 0;
    for (std::size_t i = 0; i < qv::TRAY_ICON_FILES_COUNT; ++i) {
        const auto& file = qv::TRAY_ICON_FILES[i];
        item.set_picture(QImage::fromData(file.data, int(file.size), "PNG"));
        QDBusMessage get = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
        // The item answers on this thread: wait in a loop of our own.
        QDBusPendingCallWatcher pending(panel.asyncCall(get, 5000));
        QEventLoop loop;
        QObject::connect(&pending, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        if (!pending.isFinished()) {
            loop.exec();
        }
        const QDBusMessage reply = pending.reply();
        QImage largest;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            largest = largest_icon_pixmap(
                qvariant_cast<QDBusVariant>(reply.arguments().first()).variant());
        }
        QJsonObject line = rating(largest);
        line["picture"] = file.name;
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        if (largest.isNull() || line["dark"].toDouble() < 0.2 || line["light"].toDouble() < 0.2) {
            ++poor;
        }
    }
    std::fflush(stdout);
    return poor == 0 && qv::TRAY_ICON_FILES_COUNT == 12 ? 0 : 1;
}

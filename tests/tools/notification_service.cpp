// A desktop notification service for tests, on the session bus it is started
// with: takes org.freedesktop.Notifications, writes every Notify call as one
// JSON line to the file named by its argument, and emits ActionInvoked when
// a test calls its own method org.quorvella.test.Invoke(u id, s key).
// With --body-markup it lists "body-markup" among its capabilities, as
// servers that read markup in bodies do. Prints "ready" once it owns the name.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <string_view>

namespace {

const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";

// Answers raw messages for one object path instead of exporting slots, so member names and
// argument counts are matched by hand. It keeps only the last id given out; the notifications
// themselves live on in the record file.
class Service final : public QDBusVirtualObject {
  public:
    Service(QString record, bool body_markup)
        : record_(std::move(record)), body_markup_(body_markup) {}

    QString introspect(const QString&) const override { return {}; }

    // Each call gets one reply, and the result says whether that reply could be queued. Only
    // Invoke checks the interface as well, which keeps the test's own method apart from the
    // notification interface. Unknown members, and known ones with another number of arguments,
    // end in the error reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == "org.quorvella.test" && member == "Invoke" && args.size() == 2) {
            const uint id = args[0].toUInt();
            // Invoke(7, "open") sends ActionInvoked(7, "open") and then NotificationClosed for 7.
            // Reason 2 is the specification's code for a notification dismissed by the user;
            // CloseNotification below uses 3, closed by a call. The signals go out before the
            // reply, so they are already sent when the test's call returns.
            emit_signal(bus, "ActionInvoked", {id, args[1].toString()});
            emit_signal(bus, "NotificationClosed", {id, uint(2)});
            return bus.send(message.createReply());
        }
        if (member == "Notify" && args.size() == 8) {
            // notify() writes its line before the reply is sent, so a caller that has its id can
            // count on the recording step being over.
            return bus.send(message.createReply(QVariant(notify(args))));
        }
        if (member == "CloseNotification" && args.size() == 1) {
            emit_signal(bus, "NotificationClosed", {args[0].toUInt(), uint(3)});
            return bus.send(message.createReply());
        }
        if (member == "GetCapabilities") {
            QStringList capabilities{"actions", "body"};
            if (body_markup_) {
                capabilities << "body-markup";
            }
            return bus.send(message.createReply(capabilities));
        }
        if (member == "GetServerInformation") {
            // The list becomes four separate return values: name, vendor, version and
            // specification version. The string list of GetCapabilities is a single value instead.
            return bus.send(message.createReply(
                QVariantList{"test notifications", "quorvella tests", "1", "1.2"}));
        }
        return bus.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

  private:
    uint notify(const QList<QVariant>& args) {
        // Counting starts at 1, because the specification does not allow 0 as an id.
        const uint id = ++last_id_;
        // The map arrives as a still encoded QDBusArgument, which qdbus_cast unpacks.
        const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
        QJsonObject hint_values;
        for (auto it = hints.begin(); it != hints.end(); ++it) {
            // Structured hints (image-data) are noted, not written out.
            hint_values[it.key()] = it.value().canConvert<QDBusArgument>()
                                        ? QJsonValue(QStringLiteral("<struct>"))
                                        : QJsonValue::fromVariant(it.value());
        }
        // QJsonObject keeps its keys sorted, so the members of the line come out alphabetically
        // and not in this order.
        const QJsonObject call{
            {"id", int(id)},
            {"app_name", args[0].toString()},
            {"replaces_id", int(args[1].toUInt())},
            {"app_icon", args[2].toString()},
            {"summary", args[3].toString()},
            {"body", args[4].toString()},
            {"actions", QJsonArray::fromStringList(args[5].toStringList())},
            {"hints", hint_values},
            {"expire_timeout", args[7].toInt()},
        };
        // Opened and closed for each call, so that a test can read the line while the service is
        // still running.
        QFile out(record_);
        if (out.open(QIODevice::Append)) {
            out.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + "\n");
        }
        return id;
    }

    static void emit_signal(const QDBusConnection& bus, const char* name, QVariantList args) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, name);
        signal.setArguments(args);
        QDBusConnection(bus).send(signal);
    }

    QString record_;
    bool body_markup_ = false;
    uint last_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The record file is the last argument in both accepted forms, which is why argv[argc - 1]
    // serves below.
    const bool body_markup = argc == 3 && std::string_view(argv[1]) == "--body-markup";
    if (argc != 2 && !body_markup) {
        std::fprintf(stderr, "usage: notification_service [--body-markup] RECORD_FILE\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Service service(QString::fromLocal8Bit(argv[argc - 1]), body_markup);
    // The object is registered before the name is taken, so whoever sees the name appear finds the
    // object answering. Taking the name fails if another service on the bus already owns it.
    if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &service) ||
        !bus.registerService(kService)) {
        std::fprintf(stderr, "notification_service: cannot take %s on the session bus\n", kService);
        return 1;
    }
    std::printf("ready\n");
    // Standard output to a pipe is buffered in full, so without the flush a waiting test would not
    // see the line while the event loop runs.
    std::fflush(stdout);
    return app.exec();
}

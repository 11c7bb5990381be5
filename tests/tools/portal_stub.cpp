// A desktop portal stand-in for tests that offers only GlobalShortcuts, on
// the session bus it is started with: takes org.freedesktop.portal.Desktop,
// answers CreateSession and BindShortcuts through their Request objects as
// the portal does, and writes each bound shortcut as one JSON line. A line
// "press" on standard input emits Activated then Deactivated for the last
// bound shortcut. Prints {"event":"ready"} once it owns the name.
// An argument changes how BindShortcuts is answered: "response=N" answers
// with Response N (1: the user cancelled, 2: refused), "silent" returns the
// Request and never answers on it, as a portal whose dialog nobody closes.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QJsonObject>

#include <cstdio>
#include <optional>

#include "tools/json_lines.h"

namespace {

const char* kService = "org.freedesktop.portal.Desktop";
const char* kPath = "/org/freedesktop/portal/desktop";
const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Turns a unique bus name into a path element the way portals do: ":1.42" loses its colon and
// becomes "1_42".
QString sender_part(const QDBusMessage& message) {
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    return sender;
}

class Portal final : public QDBusVirtualObject {
  public:
    // The Response BindShortcuts gets; none when silent.
    std::optional<uint> bind_response = 0;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (member == "Get" && args.size() == 2 && args[0].toString() == kShortcuts &&
            args[1].toString() == "version") {
            return bus.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        }
        if (message.interface() == kShortcuts && member == "CreateSession" && args.size() == 1) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args[0]);
            session_ =
                QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                    .arg(sender_part(message), options.value("session_handle_token").toString());
            QVariantMap results;
            results["session_handle"] = session_;
            return answer(message, bus, options, results);
        }
        if (message.interface() == kShortcuts && member == "BindShortcuts" && args.size() == 4) {
            const QDBusArgument list = args[1].value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QVariantMap shortcut;
                list.beginStructure();
                list >> id_ >> shortcut;
                list.endStructure();
                print_line({{"event", "bound"},
                            {"session", args[0].value<QDBusObjectPath>().path()},
                            {"id", id_},
                            {"description", shortcut.value("description").toString()},
                            {"preferred_trigger", shortcut.value("preferred_trigger").toString()}});
            }
            list.endArray();
            return answer(message, bus, qdbus_cast<QVariantMap>(args[3]), {}, bind_response);
        }
        return bus.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

    // Reports one "pressed" line in either case, so a test that wrote "press" can wait for it; ok
    // is false when there is no session or no shortcut yet.
    void press() const {
        if (session_.isEmpty() || id_.isEmpty()) {
            print_line({{"event", "pressed"}, {"ok", false}});
            return;
        }
        for (const char* name : {"Activated", "Deactivated"}) {
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, name);
            // The arguments are session, shortcut id, time in milliseconds and options. The cast
            // makes the time an unsigned 64-bit value on the bus.
            signal << QVariant::fromValue(QDBusObjectPath(session_)) << id_
                   << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap{};
            QDBusConnection::sessionBus().send(signal);
        }
        print_line({{"event", "pressed"}, {"ok", true}});
    }

  private:
    // The call returns its Request's path; the Response follows on it.
    static bool answer(const QDBusMessage& message, const QDBusConnection& bus,
                       const QVariantMap& options, const QVariantMap& results,
                       std::optional<uint> code = 0) {
        const QString request =
            QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                .arg(sender_part(message), options.value("handle_token").toString());
        const bool replied =
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        if (!code) {
            return replied;
        }
        QDBusMessage response =
            QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        response << *code << (*code == 0 ? results : QVariantMap{});
        return QDBusConnection(bus).send(response);
    }

    QString session_;
    QString id_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Portal portal;
    const QStringList args = app.arguments();
    if (args.size() > 1 && args[1] == "silent") {
        portal.bind_response.reset();
    } else if (args.size() > 1 && args[1].startsWith("response=")) {
        portal.bind_response = args[1].mid(9).toUInt();
    }
    if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &portal) ||
        !bus.registerService(kService)) {
        std::fprintf(stderr, "portal_stub: cannot take %s on the session bus\n", kService);
        return 1;
    }
    const InputLines input([&](const QString& line) {
        if (line.trimmed() == "press") {
            portal.press();
        }
    });
    print_line({{"event", "ready"}});
    return app.exec();
}

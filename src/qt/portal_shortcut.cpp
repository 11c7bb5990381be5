/*
 * Binds one global shortcut through the desktop portal over D-Bus and reports its presses and
 * releases to a handler. Binding is a chain of asynchronous steps: subscribe to the key signals,
 * ask for a session, and bind the shortcut once the session's answer arrives. Each step goes
 * through one request helper, which subscribes to the answer before it sends the call. The session
 * path stored on the way is what later tells this shortcut's signals from others, so until it is
 * set no key event gets through.
 */
#include "qt/portal_shortcut.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include "shell/shortcut_text.h"

namespace qv::shell::qt {

// One element of the shortcut list that BindShortcuts takes, sent as a D-Bus structure of a string
// and a string-to-variant map, (sa{sv}).
struct PortalShortcutEntry {
    QString id;
    QVariantMap options;
};

}  // namespace qv::shell::qt

using qv::shell::qt::PortalShortcutEntry;
using PortalShortcutList = QList<PortalShortcutEntry>;
// The macro has to stand at global scope, which is why the namespace is closed around it and the
// streaming operators.
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcutEntry& entry) {
    // The order of the fields is the wire format: id, then options. The reading operator must
    // match it.
    out.beginStructure();
    out << entry.id << entry.options;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcutEntry& entry) {
    in.beginStructure();
    in >> entry.id >> entry.options;
    in.endStructure();
    return in;
}

namespace qv::shell::qt {
namespace {

const char* kPortal = "org.freedesktop.portal.Desktop";
const char* kPortalPath = "/org/freedesktop/portal/desktop";
const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
const char* kRequest = "org.freedesktop.portal.Request";

// Where the portal answers a request made with `token`: the path is made of
// the caller's unique name and the token, so the answer is heard even when
// it comes before the call returns.
QString request_path(const QString& token) {
    // A unique name such as :1.42 loses its colon and has its dot replaced, giving 1_42. With the
    // token quorvella1 the path ends in request/1_42/quorvella1.
    QString sender = QDBusConnection::sessionBus().baseService().mid(1);
    sender.replace('.', '_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace

// Modifiers keep the order in which the parser lists them and the key comes last: Alt, Super and l
// are joined as ALT+LOGO+l.
QString portal_trigger(const std::string& shortcut) {
    const auto parsed = parse_shortcut_text(shortcut);
    if (!parsed) {
        return {};
    }
    QStringList parts;
    for (const auto modifier : parsed->modifiers) {
        switch (modifier) {
            case ShortcutText::Modifier::Alt:
                parts << "ALT";
                break;
            case ShortcutText::Modifier::Super:
                parts << "LOGO";
                break;
            case ShortcutText::Modifier::Ctrl:
                parts << "CTRL";
                break;
            case ShortcutText::Modifier::Shift:
                parts << "SHIFT";
                break;
        }
    }
    parts << QString(QLatin1Char(parsed->key));
    return parts.join('+');
}

// Both types must be known to QtDBus before a message carries them, or the list in BindShortcuts
// could not be marshalled.
PortalShortcut::PortalShortcut(QObject* parent) : QObject(parent) {
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<PortalShortcutList>();
}

// Reads the interface's version property and looks only at whether a normal reply came, not at the
// number. An error or a timeout counts as not offered. The call blocks its thread for up to five
// seconds.
bool PortalShortcut::offered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(kPortal, kPortalPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    ask << QString(kShortcuts) << QStringLiteral("version");
    // Asked once at start; a portal that is being started answers within this.
    const QDBusMessage reply = bus.call(ask, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void PortalShortcut::bind(const QString& id, const QString& description,
                          const QString& preferred_trigger, std::function<void(KeyState)> handler) {
    // Kept in members because the shortcut itself is sent only later, from on_session_created.
    id_ = id;
    description_ = description;
    trigger_ = preferred_trigger;
    handler_ = std::move(handler);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Taken whole: a slot typed for the arguments is refused by this Qt.
    bus.connect(kPortal, kPortalPath, kShortcuts, "Activated", this,
                SLOT(on_activated(QDBusMessage)));
    bus.connect(kPortal, kPortalPath, kShortcuts, "Deactivated", this,
                SLOT(on_deactivated(QDBusMessage)));
    QVariantMap options;
    // Names the session, while the handle_token that request() adds names the single request; the
    // portal wants both for CreateSession.
    options["session_handle_token"] = QStringLiteral("quorvella");
    request("CreateSession", {}, options, SLOT(on_session_created(uint, QVariantMap)));
}

void PortalShortcut::request(const QString& method, QList<QVariant> args, QVariantMap options,
                             const char* slot) {
    // The counter gives every request its own token and so its own answer path: quorvella1 for the
    // session, quorvella2 for the binding that follows.
    const QString token = QStringLiteral("quorvella%1").arg(++requests_);
    options["handle_token"] = token;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Subscribing has to come before the call, or a quick Response could be missed.
    bus.connect(kPortal, request_path(token), kRequest, "Response", this, slot);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kShortcuts, method);
    // The options map is the last argument of both portal methods used here, so callers pass only
    // what precedes it.
    args << options;
    call.setArguments(args);
    bus.asyncCall(call);
}

void PortalShortcut::on_session_created(uint response, const QVariantMap& results) {
    // Zero means success; any other code means the request was cancelled or ended otherwise. The
    // session path then stays empty and key signals are ignored.
    if (response != 0) {
        return;
    }
    // Older portals hand the session back as a string, newer ones as a path.
    const QVariant handle = results.value("session_handle");
    session_ = handle.canConvert<QDBusObjectPath>() && handle.userType() != QMetaType::QString
                   ? handle.value<QDBusObjectPath>().path()
                   : handle.toString();
    if (session_.isEmpty()) {
        return;
    }
    QVariantMap shortcut;
    shortcut["description"] = description_;
    // Left out when there is no trigger text, so that the desktop gets no suggestion at all.
    if (!trigger_.isEmpty()) {
        shortcut["preferred_trigger"] = trigger_;
    }
    const PortalShortcutList shortcuts{{id_, shortcut}};
    request(
        "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()},
        {}, SLOT(on_bound(uint, QVariantMap)));
}

// Nothing needs storing: key signals are matched by session and id, whatever trigger was chosen.
void PortalShortcut::on_bound(uint response, const QVariantMap& results) {
    (void)response;
    (void)results;  // the desktop keeps the user's choice of trigger
}

// The signal's first two arguments are the session path and the shortcut id, and both must match.
// The size test comes before the indexing because the message arrives whole, with its arguments
// unchecked.
bool PortalShortcut::ours(const QDBusMessage& signal) const {
    const QList<QVariant> args = signal.arguments();
    return !session_.isEmpty() && args.size() >= 2 &&
           args[0].value<QDBusObjectPath>().path() == session_ && args[1].toString() == id_;
}

void PortalShortcut::on_activated(const QDBusMessage& signal) {
    if (ours(signal) && handler_) {
        handler_(KeyState::Pressed);
    }
}

void PortalShortcut::on_deactivated(const QDBusMessage& signal) {
    if (ours(signal) && handler_) {
        handler_(KeyState::Released);
    }
}

}  // namespace qv::shell::qt

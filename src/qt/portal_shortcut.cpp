/*
 * Binds a shortcut through a chain of asynchronous D-Bus requests: `bind` asks for a session, its
 * response asks for the shortcut in that session, and the next response gives the outcome. An
 * error, a refusal or the timer can end the chain at any step, and all of them go through
 * `settle`, which reports once. From then on the portal's signals reach the handler when session
 * and id match. The steps need a running event loop.
 */
#include "qt/portal_shortcut.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include "shell/shortcut_text.h"

namespace qv::shell::qt {

// One element of the list BindShortcuts takes: a string and a map of options, a(sa{sv}) in D-Bus
// terms for the whole list.
struct PortalShortcutEntry {
    QString id;
    QVariantMap options;
};

}  // namespace qv::shell::qt

using qv::shell::qt::PortalShortcutEntry;
using PortalShortcutList = QList<PortalShortcutEntry>;
// Must stand outside every namespace, hence the break in the namespace above.
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcutEntry& entry) {
    // The structure brackets and the field order form the wire type; the reading operator has to
    // mirror them.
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
// The desktop may ask the user first; past this the shortcut is not advised.
constexpr int kAnswerWaitSecs = 30;

Error not_bound(const QString& why) {
    return fail("the desktop portal did not bind the global shortcut (" + why.toStdString() + ")");
}

// A Request's Response other than 0: 1 when the user cancelled, else the
// desktop ended it.
Error refused(uint response) {
    return not_bound(response == 1 ? QStringLiteral("the user cancelled")
                                   : QStringLiteral("refused"));
}

// Where the portal answers a request made with `token`: the path is made of
// the caller's unique name and the token, so the answer is heard even when
// it comes before the call returns.
QString request_path(const QString& token) {
    // A unique name ":1.42" loses its colon and gets an underscore for the dot, so the token
    // quorvella1 gives /org/freedesktop/portal/desktop/request/1_42/quorvella1.
    QString sender = QDBusConnection::sessionBus().baseService().mid(1);
    sender.replace('.', '_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace

QString portal_trigger(const std::string& shortcut) {
    const auto parsed = parse_shortcut_text(shortcut);
    // The empty result is what GlobalShortcut::bind takes as a refusal of the text.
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

PortalShortcut::PortalShortcut(QObject* parent) : QObject(parent) {
    // QtDBus cannot put these types into a message before they are registered, so this comes
    // before any request.
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<PortalShortcutList>();
}

bool PortalShortcut::offered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(kPortal, kPortalPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    // The version serves only as a probe: any normal reply proves that the interface exists,
    // whatever number it holds, while a missing portal or interface gives an error. The call
    // blocks the calling thread for up to 5 seconds.
    ask << QString(kShortcuts) << QStringLiteral("version");
    // Asked once at start; a portal that is being started answers within this.
    const QDBusMessage reply = bus.call(ask, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void PortalShortcut::bind(const QString& id, const QString& description,
                          const QString& preferred_trigger, std::function<void(KeyState)> handler,
                          std::function<void(Result<void>)> bound) {
    // Kept in members because the later steps run from D-Bus responses, after this call has
    // returned.
    id_ = id;
    description_ = description;
    trigger_ = preferred_trigger;
    handler_ = std::move(handler);
    bound_ = std::move(bound);
    no_answer_.setSingleShot(true);
    no_answer_.setInterval(kAnswerWaitSecs * 1000);
    connect(&no_answer_, &QTimer::timeout, this, [this] {
        settle(not_bound(QStringLiteral("no answer in %1 s").arg(kAnswerWaitSecs)));
    });
    // Started before the first request, so one limit covers both the session and the binding,
    // including the time the user takes to answer.
    no_answer_.start();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Taken whole: a slot typed for the arguments is refused by this Qt.
    bus.connect(kPortal, kPortalPath, kShortcuts, "Activated", this,
                SLOT(on_activated(QDBusMessage)));
    // Listening starts before there is a session; until `session_` is set, `ours` drops what
    // arrives.
    bus.connect(kPortal, kPortalPath, kShortcuts, "Deactivated", this,
                SLOT(on_deactivated(QDBusMessage)));
    QVariantMap options;
    options["session_handle_token"] = QStringLiteral("quorvella");
    request("CreateSession", {}, options, SLOT(on_session_created(uint, QVariantMap)));
}

void PortalShortcut::request(const QString& method, QList<QVariant> args, QVariantMap options,
                             const char* slot) {
    // The counter gives each request its own response path: quorvella1 for the session, quorvella2
    // for the binding.
    const QString token = QStringLiteral("quorvella%1").arg(++requests_);
    options["handle_token"] = token;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // This must come before the call is sent, or a quick response could pass unheard.
    bus.connect(kPortal, request_path(token), kRequest, "Response", this, slot);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kShortcuts, method);
    // Both methods used here take the options as their last argument.
    args << options;
    call.setArguments(args);
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                // A normal reply only says that the request was accepted; the outcome comes with
                // the Response signal. Only an error ends the binding here.
                if (done->isError()) {
                    settle(not_bound(done->error().message()));
                }
            });
}

void PortalShortcut::settle(const Result<void>& outcome) {
    no_answer_.stop();
    if (bound_) {
        // Moved out and cleared before the call, so a later outcome, such as a response after the
        // 30 seconds have run out, finds nothing to call.
        const auto bound = std::move(bound_);
        bound_ = nullptr;
        bound(outcome);
    }
}

void PortalShortcut::on_session_created(uint response, const QVariantMap& results) {
    if (response != 0) {
        settle(refused(response));
        return;
    }
    // Older portals hand the session back as a string, newer ones as a path.
    const QVariant handle = results.value("session_handle");
    // A string is sent to the second branch explicitly, so that only a real object path is
    // unpacked as one.
    session_ = handle.canConvert<QDBusObjectPath>() && handle.userType() != QMetaType::QString
                   ? handle.value<QDBusObjectPath>().path()
                   : handle.toString();
    if (session_.isEmpty()) {
        settle(not_bound(QStringLiteral("no session")));
        return;
    }
    QVariantMap shortcut;
    shortcut["description"] = description_;
    // Left out when empty, which leaves the choice of keys to the desktop.
    if (!trigger_.isEmpty()) {
        shortcut["preferred_trigger"] = trigger_;
    }
    const PortalShortcutList shortcuts{{id_, shortcut}};
    // The arguments are the session, the list of one shortcut and an empty parent window;
    // `request` appends the options.
    request(
        "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()},
        {}, SLOT(on_bound(uint, QVariantMap)));
}

void PortalShortcut::on_bound(uint response, const QVariantMap& results) {
    (void)results;  // the desktop keeps the user's choice of trigger
    settle(response == 0 ? Result<void>() : Result<void>(refused(response)));
}

bool PortalShortcut::ours(const QDBusMessage& signal) const {
    const QList<QVariant> args = signal.arguments();
    // The count is tested before the indexing. The first two arguments are the session and the
    // shortcut id; anything after them is not needed.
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

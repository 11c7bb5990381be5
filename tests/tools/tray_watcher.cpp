// A StatusNotifierWatcher and host for tests, on the session bus it is
// started with: takes org.kde.StatusNotifierWatcher, and for every item that
// registers writes one JSON line to standard output with the item's id, its
// menu's labels (com.canonical.dbusmenu GetLayout) and how its largest
// IconPixmap reads on a dark and a light panel. Commands on standard input,
// each answered by one JSON line:
//   activate X Y     calls the item's Activate(X, Y)
//   click LABEL      sends the menu item with that label a "clicked" event
//   icon             reads IconPixmap again
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

#include "tools/json_lines.h"
#include "tools/panel_contrast.h"

namespace {

const char* kWatcher = "org.kde.StatusNotifierWatcher";
const char* kItemInterface = "org.kde.StatusNotifierItem";

// Blocks for at most five seconds. An error reply, a timeout or an empty reply gives an invalid
// QVariant, which the callers' toString() and value<QDBusObjectPath>() turn into an empty string
// or path, so they need no error branch of their own.
QVariant read_property(const QString& service, const QString& path, const QString& interface,
                       const QString& name) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << interface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    // Properties.Get wraps its result in a variant. It is unwrapped here, so callers convert the
    // value itself.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
}

// The largest of the item's pixmaps.
QImage largest_pixmap(const QString& service) {
    return largest_icon_pixmap(
        read_property(service, "/StatusNotifierItem", kItemInterface, "IconPixmap"));
}

// The id is what a "clicked" event is addressed to; the label is what a click command is matched
// against.
struct MenuItem {
    int id;
    QString label;
};

// Walks the layout depth first, parent before children. QDBusArgument is a forward cursor, so the
// reads must keep the wire order: id, properties, children. A node without a label is left out but
// its children are still read: a root 0 with no label over 1 "Open", 2 unlabelled and 3 "Quit"
// yields {1, "Open"} and {3, "Quit"}.
void read_layout(const QDBusArgument& arg, QList<MenuItem>& items) {
    int id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    if (props.contains("label")) {
        items.push_back({id, props.value("label").toString()});
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        // A child arrives as a variant around another structure of the same shape. Taking it moves
        // this cursor past the whole child, and the recursion reads from a cursor of its own.
        arg >> child;
        read_layout(child.variant().value<QDBusArgument>(), items);
    }
    arg.endArray();
    arg.endStructure();
}

// Keeps a single item, the one that registered last. Both the report and the commands are
// addressed to it.
class Watcher final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }

    // Dispatches on the member name and the argument count; the interface is not looked at. What
    // matches neither branch is answered with UnknownMethod, so the caller gets an error at once
    // instead of waiting for its timeout.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        const QString member = message.member();
        if (member == "RegisterStatusNotifierItem" && message.arguments().size() == 1) {
            QString service = message.arguments().first().toString();
            // The argument may be an object path instead of a bus name. The sender's own bus name
            // is then the one to call back: "/StatusNotifierItem" sent by :1.42 stores ":1.42".
            if (service.startsWith('/')) {
                service = message.service();
            }
            // Answer before reading anything from the item: it may be blocked in this very call,
            // and a read sent to it now would wait for a process that waits for us.
            bus.send(message.createReply());
            item_ = service;
            // Queued, so the blocking reads of report_registered() start from the event loop after
            // this handler has returned, not from inside the message dispatch.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [this] { report_registered(); },
                Qt::QueuedConnection);
            return true;
        }
        // Get carries the interface and then the property name; the name at index 1 decides the
        // answer.
        if (member == "Get" && message.arguments().size() == 2) {
            const QString name = message.arguments().at(1).toString();
            QVariant value;
            if (name == "IsStatusNotifierHostRegistered") {
                value = true;
            } else if (name == "ProtocolVersion") {
                value = 0;
            } else if (name == "RegisteredStatusNotifierItems") {
                value = item_.isEmpty() ? QStringList{} : QStringList{item_};
            }
            // The mirror of read_property(): the value goes out wrapped in a variant, as Get's
            // signature demands.
            return bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        }
        return bus.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

    // Two round trips: the item's Menu property gives the object path, then GetLayout on that path
    // gives the tree. If either fails the list is empty. The tree is read afresh on each call, so
    // the ids belong to the current layout.
    QList<MenuItem> menu() const {
        QList<MenuItem> items;
        const QString path = read_property(item_, "/StatusNotifierItem", kItemInterface, "Menu")
                                 .value<QDBusObjectPath>()
                                 .path();
        if (path.isEmpty()) {
            return items;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(item_, path, "com.canonical.dbusmenu", "GetLayout");
        // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for
        // all properties.
        call << 0 << -1 << QStringList{};
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        // The reply holds the layout's revision and then the layout; the second argument is the
        // tree.
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
            read_layout(reply.arguments().at(1).value<QDBusArgument>(), items);
        }
        return items;
    }

    // A failed read does not suppress the line: the id or the menu then comes out empty, which the
    // reading test can see.
    void report_registered() {
        QJsonArray labels;
        for (const MenuItem& item : menu()) {
            labels.append(item.label);
        }
        print_line(
            {{"event", "registered"},
             {"id", read_property(item_, "/StatusNotifierItem", kItemInterface, "Id").toString()},
             {"menu", labels},
             {"icon", rating(largest_pixmap(item_))}});
    }

    // A blank line, an unknown word, or "activate" without exactly two numbers after it prints
    // nothing.
    void command(const QString& line) {
        const QStringList words = line.split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (words[0] == "activate" && words.size() == 3) {
            QDBusMessage call = QDBusMessage::createMethodCall(item_, "/StatusNotifierItem",
                                                               kItemInterface, "Activate");
            // toInt() gives 0 for text that is no number, so "activate x 5" calls Activate(0, 5).
            call << words[1].toInt() << words[2].toInt();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            print_line(
                {{"event", "activated"}, {"ok", reply.type() == QDBusMessage::ReplyMessage}});
        } else if (words[0] == "click") {
            // Taken from the raw line, not from the split words, so a label keeps its blanks:
            // "click Open Quorvella" looks for "Open Quorvella".
            const QString label = line.section(' ', 1);
            const QString path = read_property(item_, "/StatusNotifierItem", kItemInterface, "Menu")
                                     .value<QDBusObjectPath>()
                                     .path();
            // Stays false when no label matches as well as when the call fails; the answer line
            // does not tell the two apart.
            bool ok = false;
            // The comparison is exact, and with duplicate labels the first in layout order gets
            // the event.
            for (const MenuItem& item : menu()) {
                if (item.label == label) {
                    QDBusMessage call = QDBusMessage::createMethodCall(
                        item_, path, "com.canonical.dbusmenu", "Event");
                    // Event expects id, type, a variant and an unsigned timestamp. A plain 0 would
                    // be sent as a signed int and change the call's signature.
                    call << item.id << QStringLiteral("clicked")
                         << QVariant::fromValue(QDBusVariant(QString())) << uint(0);
                    ok = bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
                    break;
                }
            }
            print_line({{"event", "clicked"}, {"ok", ok}});
        } else if (words[0] == "icon") {
            print_line({{"event", "icon"}, {"icon", rating(largest_pixmap(item_))}});
        }
    }

  private:
    // Bus name of the item, empty until the first registration.
    QString item_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    // The object is registered before the name is taken, so whoever sees the name appear already
    // finds something that answers. Taking the name fails when another watcher holds it, and the
    // tool then exits with 1.
    if (!bus.isConnected() || !bus.registerVirtualObject("/StatusNotifierWatcher", &watcher) ||
        !bus.registerService(kWatcher)) {
        std::fprintf(stderr, "tray_watcher: cannot take %s on the session bus\n", kWatcher);
        return 1;
    }
    // The callback refers to watcher, which is declared earlier and so outlives input.
    const InputLines input([&](const QString& line) { watcher.command(line); });
    // Printed once the name is held: a test that waits for this line can start its item knowing
    // the registration will find a watcher.
    print_line({{"event", "ready"}});
    return app.exec();
}

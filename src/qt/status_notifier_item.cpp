/*
 * Serves one tray icon on the session bus. An adaptor answers property reads from the item's
 * current fields and turns host clicks into queued handler calls, while a separate exporter serves
 * the menu at its own path. The constructor puts the object and its service name on the bus before
 * announcing that name to the watcher, and announces it again when the watcher's name gains an
 * owner. Setters store a value before signalling the change, since hosts answer the signal by
 * reading the property back. Without a session bus, adaptor and exporter stay null and nothing is
 * signalled.
 */
#include "qt/status_notifier_item.h"

#include <unistd.h>

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMenu>

#include "qt/dbus_menu.h"

namespace qv::shell::qt {

struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;  // ARGB32, network byte order
};

// On the wire this is (sa(iiay)ss); the operators below write and read the fields in this same
// order.
struct SniToolTip {
    QString icon_name;
    QList<SniPixmap> pixmaps;
    QString title;
    QString text;
};

}  // namespace qv::shell::qt

using qv::shell::qt::SniPixmap;
using qv::shell::qt::SniToolTip;
using SniPixmapList = QList<SniPixmap>;

// The metatype macro must stand at global scope, so the namespace is closed here. The operators
// below can be global too: QDBusArgument is a global type, so argument-dependent lookup finds them
// from inside Qt's templates.
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap) {
    // The structure brackets make the three fields one D-Bus struct, (iiay); without them they
    // would go out as three loose values and the property's type would not match.
    out.beginStructure();
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}

// Items are read by hosts rather than by this process, but qDBusRegisterMetaType needs both
// directions to compile.
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip) {
    out.beginStructure();
    out << tip.icon_name << tip.pixmaps << tip.title << tip.text;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip) {
    in.beginStructure();
    in >> tip.icon_name >> tip.pixmaps >> tip.title >> tip.text;
    in.endStructure();
    return in;
}

namespace qv::shell::qt {
namespace {

const char* kWatcher = "org.kde.StatusNotifierWatcher";
const char* kWatcherPath = "/StatusNotifierWatcher";
const char* kItemPath = "/StatusNotifierItem";
// Used twice, by the Menu property and by the exporter: hosts look for the menu at the path the
// property names, so the two must agree.
const char* kMenuPath = "/MenuBar";

SniPixmap to_pixmap(const QImage& picture) {
    // Gives one QRgb per pixel with alpha not premultiplied, which the scan line cast below relies
    // on.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    SniPixmap pixmap;
    pixmap.width = image.width();
    pixmap.height = image.height();
    pixmap.argb.reserve(image.width() * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // A QRgb is one integer in host byte order, so its bytes are appended one by one
            // instead of copying the line. Half-transparent red, 0x80FF0000, becomes 80 FF 00 00
            // on any machine.
            const QRgb p = line[x];
            pixmap.argb.append(char(qAlpha(p)));
            pixmap.argb.append(char(qRed(p)));
            pixmap.argb.append(char(qGreen(p)));
            pixmap.argb.append(char(qBlue(p)));
        }
    }
    return pixmap;
}

// The picture as drawn and at the panel's common size: hosts pick the size
// that suits them, and a host that scales down itself gets the sharpest one.
SniPixmapList pixmaps(const QImage& picture) {
    // Before the first set_picture() the picture is null; hosts then read an empty list rather
    // than a 0 by 0 pixmap.
    if (picture.isNull()) {
        return {};
    }
    SniPixmapList list{to_pixmap(picture)};
    // Width alone decides: a 64 by 32 picture gets a second entry of 22 by 11, one 22 wide or less
    // goes out once.
    if (picture.width() > 22) {
        list.push_back(
            to_pixmap(picture.scaled(22, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    return list;
}

}  // namespace

// The bus face of the item: properties are computed from item_ at each read, so no copy here can
// go stale. Signals emitted on an adaptor are relayed to the bus by Qt, and the slots become the
// methods hosts call.
class SniAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ window_id)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QString IconName READ empty)
    Q_PROPERTY(SniPixmapList IconPixmap READ icon_pixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(SniPixmapList OverlayIconPixmap READ no_pixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(SniPixmapList AttentionIconPixmap READ no_pixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(SniToolTip ToolTip READ tool_tip)
    Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

  public:
    SniAdaptor(QObject* host, StatusNotifierItem& item) : QDBusAbstractAdaptor(host), item_(item) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return item_.id(); }
    QString title() const { return item_.title(); }
    QString status() const { return QStringLiteral("Active"); }
    int window_id() const { return 0; }
    QString empty() const { return {}; }
    SniPixmapList icon_pixmap() const { return pixmaps(item_.picture()); }
    SniPixmapList no_pixmaps() const { return {}; }
    SniToolTip tool_tip() const { return {QString(), {}, item_.title(), item_.tooltip()}; }
    bool item_is_menu() const { return false; }  // a click is not the menu
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

  public slots:
    void Activate(int x, int y) { call(item_.handlers().activate, x, y); }
    void SecondaryActivate(int x, int y) { call(item_.handlers().secondary_activate, x, y); }
    void ContextMenu(int x, int y) { call(item_.handlers().context_menu, x, y); }
    void Scroll(int delta, const QString& orientation) {
        (void)delta;
        (void)orientation;
    }

  signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

  private:
    // Not inside the bus call: the handler shows windows and menus.
    void call(const std::function<void(QPoint)>& handler, int x, int y) {
        // An unset handler makes the click do nothing. The queued call keeps its own copy of the
        // handler and is dropped if the adaptor is destroyed before the event loop reaches it.
        if (handler) {
            QMetaObject::invokeMethod(
                this, [handler, x, y] { handler(QPoint(x, y)); }, Qt::QueuedConnection);
        }
    }

    StatusNotifierItem& item_;
};

StatusNotifierItem::StatusNotifierItem(const QString& id, const QString& title, Handlers handlers,
                                       QObject* parent)
    : QObject(parent), id_(id), title_(title), tooltip_(title), handlers_(std::move(handlers)) {
    // The types must be registered before a host can read a property, or Qt cannot marshal the
    // pixmaps and the tooltip.
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmapList>();
    qDBusRegisterMetaType<SniToolTip>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // The adaptor must be a child of the very object that is registered, as ExportAdaptors exports
    // what is attached to it. Being a child of the item, the host object goes away with it.
    auto* adaptor_host = new QObject(this);
    adaptor_ = new SniAdaptor(adaptor_host, *this);
    menu_exporter_ = new DBusMenuExporter(bus, kMenuPath, this);
    // The name hosts expect: one per process and item.
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    // Object first, name second: whoever sees the name appear already finds the object behind it.
    // If the object is refused, the name is not requested.
    served_ = bus.registerObject(kItemPath, adaptor_host, QDBusConnection::ExportAdaptors) &&
              bus.registerService(service_);
    if (!served_) {
        return;
    }
    auto* watcher =
        new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // The signal also fires when the watcher quits, with an empty new owner; there is
                // nobody to register with then.
                if (!owner.isEmpty()) {
                    register_with_watcher();
                }
            });
    // The signal above reports changes only, so a watcher that was already running has to be
    // looked for. Doing this after connecting leaves no gap in which one could start unnoticed.
    if (watcher_present()) {
        register_with_watcher();
    }
}

StatusNotifierItem::~StatusNotifierItem() {
    if (served_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(service_);
        bus.unregisterObject(kItemPath);
    }
}

bool StatusNotifierItem::watcher_present() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Asks the bus and waits for the answer; a failed query yields false, the same as no watcher.
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(kWatcher).value();
}

void StatusNotifierItem::register_with_watcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kWatcher,
                                                       "RegisterStatusNotifierItem");
    // Only the service name is sent, so hosts look for the item at the protocol's usual path,
    // kItemPath.
    call << service_;
    // Asynchronous, so a slow watcher does not hold up the main thread.
    auto* pending =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                // Deleted later, not at once: this runs inside the object's own signal, and the
                // reply is still read from it below.
                done->deleteLater();
                const QDBusPendingReply<> reply = *done;
                if (reply.isError()) {
                    return;  // the next watcher to take the name is asked again
                }
                emit registered_with_watcher();
            });
}

void StatusNotifierItem::set_picture(const QImage& picture) {
    picture_ = picture;
    // Pictures are not compared, so setting the same one again also makes hosts fetch it again;
    // set_tooltip() does skip an unchanged text.
    if (adaptor_ != nullptr) {
        emit adaptor_->NewIcon();
    }
}

void StatusNotifierItem::set_tooltip(const QString& text) {
    if (text == tooltip_) {
        return;
    }
    tooltip_ = text;
    if (adaptor_ != nullptr) {
        emit adaptor_->NewToolTip();
    }
}

void StatusNotifierItem::set_menu(QMenu* menu) {
    if (menu_exporter_ != nullptr) {
        menu_exporter_->set_menu(menu);
    }
}

}  // namespace qv::shell::qt

#include "status_notifier_item.moc"

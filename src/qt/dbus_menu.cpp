/*
 * Publishes a QMenu on D-Bus as a tree of numbered items and turns the host's clicks back into
 * triggered actions. The stream operators give the item structures their wire form, the adaptor
 * receives the bus calls, and the exporter behind it holds the menu and the two tables that tie
 * ids to actions. An action gets its id when a layout is first built over it, so property queries
 * and clicks find only items that a layout has already visited. A change goes the other way: it
 * starts a timer, which raises the revision and emits LayoutUpdated, the cue to fetch the layout
 * again.
 */
#include "qt/dbus_menu.h"

#include <QAction>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QMenu>

namespace qv::shell::qt {

struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

struct DBusMenuItemKeys {
    int id = 0;
    QStringList keys;
};

struct DBusMenuEvent {
    int id = 0;
    QString event;
    QDBusVariant data;
    uint timestamp = 0;
};

}  // namespace qv::shell::qt

using qv::shell::qt::DBusMenuEvent;
using qv::shell::qt::DBusMenuItemKeys;
using qv::shell::qt::DBusMenuItemProperties;
using qv::shell::qt::DBusMenuLayoutItem;
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
using DBusMenuEventList = QList<DBusMenuEvent>;

// The macro has to stand outside every namespace, hence the using declarations above.
Q_DECLARE_METATYPE(DBusMenuLayoutItem)
Q_DECLARE_METATYPE(DBusMenuItemProperties)
Q_DECLARE_METATYPE(DBusMenuItemKeys)
Q_DECLARE_METATYPE(DBusMenuEvent)

// (ia{sv}av): the children travel as variants holding the same structure.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuLayoutItem& item) {
    out.beginStructure();
    out << item.id << item.properties;
    // The element type is named up front, so an item without children still goes out as a typed
    // empty array.
    out.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) {
        // Marshalling the wrapped child comes back to this operator, which is how the whole tree
        // is written.
        out << QDBusVariant(QVariant::fromValue(child));
    }
    out.endArray();
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuLayoutItem& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.beginArray();
    // The item passed in may already hold children; without this the ones read would be added to
    // them.
    item.children.clear();
    while (!in.atEnd()) {
        QDBusVariant child;
        in >> child;
        // The variant still holds raw bus data; the cast runs this operator again for the nested
        // item.
        item.children.push_back(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    in.endArray();
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemProperties& item) {
    out.beginStructure();
    out << item.id << item.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemProperties& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemKeys& item) {
    out.beginStructure();
    out << item.id << item.keys;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemKeys& item) {
    in.beginStructure();
    in >> item.id >> item.keys;
    in.endStructure();
    return in;
}

// (isvu): the order of the members is the wire format, so the reader below must take them in the
// same order.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuEvent& event) {
    out.beginStructure();
    out << event.id << event.event << event.data << event.timestamp;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuEvent& event) {
    in.beginStructure();
    in >> event.id >> event.event >> event.data >> event.timestamp;
    in.endStructure();
    return in;
}

namespace qv::shell::qt {

// The bus face of the exporter: public slots become methods, and it keeps no menu state of its
// own. In a slot with a non-const reference parameter, the return value is the first output of the
// reply and the reference the next.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ text_direction)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

  public:
    DBusMenuAdaptor(QObject* host, DBusMenuExporter& menu)
        : QDBusAbstractAdaptor(host), menu_(menu) {}

    uint version() const { return 3; }
    QString text_direction() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList icon_theme_path() const { return {}; }

  public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   DBusMenuLayoutItem& layout) {
        (void)propertyNames;  // every property is small: all are sent
        layout = menu_.layout(parentId, recursionDepth);
        return menu_.revision();
    }

    DBusMenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                  const QStringList& propertyNames) {
        (void)propertyNames;
        DBusMenuItemPropertiesList list;
        // Unknown ids are left out, so the reply can be shorter than the request.
        for (const int id : ids) {
            if (menu_.known(id)) {
                list.push_back({id, menu_.properties(id)});
            }
        }
        return list;
    }

    // An item or property that is not there is an error: an empty variant
    // cannot be sent, and the caller would wait for a reply that never comes.
    QDBusVariant GetProperty(int id, const QString& name, const QDBusMessage& message) {
        const QVariant value = menu_.known(id) ? menu_.properties(id).value(name) : QVariant();
        if (!value.isValid()) {
            // Keeps Qt from sending the slot's return value as a reply, since the error is sent by
            // hand; the empty variant returned below goes nowhere.
            message.setDelayedReply(true);
            menu_.bus().send(message.createErrorReply(
                QDBusError::InvalidArgs, menu_.known(id)
                                             ? QStringLiteral("item %1 has no %2").arg(id).arg(name)
                                             : QStringLiteral("no item %1").arg(id)));
            return {};
        }
        return QDBusVariant(value);
    }

    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp) {
        (void)data;
        (void)timestamp;
        if (eventId == QLatin1String("clicked")) {
            menu_.clicked(id);
        }
    }

    // Known items are still clicked when others in the group are unknown. With 3 known and 99 not,
    // "clicked" events for both trigger 3 and return [99].
    QList<int> EventGroup(const DBusMenuEventList& events) {
        QList<int> unknown;
        for (const DBusMenuEvent& event : events) {
            if (!menu_.known(event.id)) {
                unknown.push_back(event.id);
            } else if (event.event == QLatin1String("clicked")) {
                menu_.clicked(event.id);
            }
        }
        return unknown;
    }

    bool AboutToShow(int id) {
        (void)id;
        return false;  // the layout is always current
    }

    // The returned list names the items needing an update, which is none; unknown ids go to the
    // second output.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (const int id : ids) {
            if (!menu_.known(id)) {
                idErrors.push_back(id);
            }
        }
        return {};
    }

  signals:
    void ItemsPropertiesUpdated(const DBusMenuItemPropertiesList& updatedProps,
                                const DBusMenuItemKeysList& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

  private:
    DBusMenuExporter& menu_;
};

namespace {

// Qt marks the mnemonic with "&", dbusmenu with "_".
QString menu_label(const QString& text) {
    // "&Open a_b && c" becomes "_Open a__b & c": a single "&" turns into the marker, a doubled one
    // into a plain "&", and a real underscore is doubled so that it is not taken for a marker.
    QString label;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                label += '&';
                ++i;
            } else {
                label += '_';
            }
        } else if (c == '_') {
            label += QStringLiteral("__");
        } else {
            label += c;
        }
    }
    return label;
}

void register_types() {
    // The adaptor's slots and signals name the lists by these aliases, and
    // Qt's D-Bus layer looks the types up by the name written there: a name
    // it does not know drops the method from the interface.
    qRegisterMetaType<DBusMenuItemPropertiesList>("DBusMenuItemPropertiesList");
    qRegisterMetaType<DBusMenuItemKeysList>("DBusMenuItemKeysList");
    qRegisterMetaType<DBusMenuEventList>("DBusMenuEventList");
    qDBusRegisterMetaType<DBusMenuLayoutItem>();
    qDBusRegisterMetaType<DBusMenuItemProperties>();
    qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
    qDBusRegisterMetaType<DBusMenuItemKeys>();
    qDBusRegisterMetaType<DBusMenuItemKeysList>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<DBusMenuEventList>();
    qDBusRegisterMetaType<QList<int>>();
    // The form of the "shortcut" property: a list of shortcuts, each a list of keys.
    qDBusRegisterMetaType<QList<QStringList>>();
}

}  // namespace

DBusMenuExporter::DBusMenuExporter(QDBusConnection bus, const QString& path, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), path_(path) {
    // Must come before registerObject, so that the types in the adaptor's signatures are known
    // when it is exported.
    register_types();
    host_ = new QObject(this);
    adaptor_ = new DBusMenuAdaptor(host_, *this);
    exported_ =
        bus_.isConnected() && bus_.registerObject(path_, host_, QDBusConnection::ExportAdaptors);
    // Several changes in a row (a rebuilt menu, a status text) make one update.
    changed_.setSingleShot(true);
    changed_.setInterval(0);
    connect(&changed_, &QTimer::timeout, this, [this] {
        // Raised before the signal, so a GetLayout made in answer returns the revision just
        // announced. Parent 0 means the whole tree is to be read again.
        ++revision_;
        emit adaptor_->LayoutUpdated(revision_, 0);
    });
}

DBusMenuExporter::~DBusMenuExporter() {
    // When registration failed, the path may belong to another object, which must stay registered.
    if (exported_) {
        bus_.unregisterObject(path_);
    }
}

void DBusMenuExporter::set_menu(QMenu* menu) {
    if (menu_) {
        disconnect(menu_, nullptr, this, nullptr);
    }
    // Old ids are dropped but the counter is not reset, so a late click on an item of the former
    // menu finds nothing instead of hitting a new action.
    forget_actions();
    menu_ = menu;
    changed_later();
}

void DBusMenuExporter::forget_actions() {
    // The keys are live actions, because the destroyed handler takes dead ones out. Disconnecting
    // here also keeps an action that is numbered again later from being connected twice.
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        disconnect(it.key(), nullptr, this, nullptr);
    }
    ids_.clear();
    actions_.clear();
}

void DBusMenuExporter::changed_later() {
    changed_.start();
}

// Gives an action its number on first sight and the same one afterwards. It is called while a
// const layout is built, which is why the tables and the counter are mutable.
int DBusMenuExporter::id_of(QAction* action) const {
    const auto found = ids_.constFind(action);
    if (found != ids_.constEnd()) {
        return *found;
    }
    const int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    // A text or state that changes in place (the status line) reaches the host.
    auto* self = const_cast<DBusMenuExporter*>(this);
    connect(action, &QAction::changed, self, &DBusMenuExporter::changed_later);
    // The pointer serves only as a key here, as the action is already being destroyed. Without the
    // removal, a new action at the same address would inherit the old id.
    connect(action, &QObject::destroyed, self,
            [self, action] { self->actions_.remove(self->ids_.take(action)); });
    return id;
}

// The root counts as known even with no menu set.
bool DBusMenuExporter::known(int id) const {
    return id == 0 || (actions_.contains(id) && actions_.value(id));
}

QVariantMap DBusMenuExporter::properties(int id) const {
    QVariantMap props;
    if (id == 0) {
        props["children-display"] = QStringLiteral("submenu");
        return props;
    }
    // An id not in the table gives null, and so an empty map.
    QAction* action = actions_.value(id);
    if (action == nullptr) {
        return props;
    }
    if (action->isSeparator()) {
        props["type"] = QStringLiteral("separator");
        props["visible"] = action->isVisible();
        return props;
    }
    // "Quick look\tAlt+Super+L": the label, then the key the menu draws,
    // which dbusmenu carries as its parts.
    const QString text = action->text();
    const qsizetype tab = text.indexOf('\t');
    props["label"] = menu_label(tab < 0 ? text : text.left(tab));
    // "Quick look\tCtrl+Alt+L" gives the label "Quick look" and the keys Control, Alt, L.
    if (tab >= 0) {
        QStringList keys = text.mid(tab + 1).split('+');
        for (QString& key : keys) {
            if (key == QLatin1String("Ctrl")) {
                key = QStringLiteral("Control");
            }
        }
        props["shortcut"] = QVariant::fromValue(QList<QStringList>{keys});
    }
    props["enabled"] = action->isEnabled();
    props["visible"] = action->isVisible();
    if (action->isCheckable()) {
        props["toggle-type"] = QStringLiteral("checkmark");
        props["toggle-state"] = action->isChecked() ? 1 : 0;
    }
    // Set whatever the depth asked for, so the host learns of a submenu whose children were cut
    // off.
    if (action->menu() != nullptr) {
        props["children-display"] = QStringLiteral("submenu");
    }
    return props;
}

// Depth counts the levels below the parent: 0 gives the item alone, 1 adds its direct children,
// and a negative depth the whole subtree. An unknown parent gives an item with no properties and
// no children.
DBusMenuLayoutItem DBusMenuExporter::layout(int parent_id, int depth) const {
    DBusMenuLayoutItem item;
    item.id = parent_id;
    item.properties = properties(parent_id);
    QMenu* menu = nullptr;
    if (parent_id == 0) {
        menu = menu_;
    } else if (QAction* action = actions_.value(parent_id)) {
        menu = action->menu();
    }
    if (menu == nullptr || depth == 0) {
        return item;
    }
    for (QAction* action : menu->actions()) {
        // The id must be assigned before the recursion, which looks the action up by it. A
        // negative depth stays at -1 and so never reaches the 0 that stops the descent.
        item.children.push_back(layout(id_of(action), depth < 0 ? -1 : depth - 1));
    }
    return item;
}

void DBusMenuExporter::clicked(int id) {
    // The root's id 0 is never in the table, so a click on it ends here like one on an unknown
    // item.
    QPointer<QAction> action = actions_.value(id);
    if (!action || !action->isEnabled()) {
        return;
    }
    // Not inside the bus call: the action may rebuild this very menu.
    QTimer::singleShot(0, this, [action] {
        // The action may have been deleted between the click and this turn of the event loop; the
        // QPointer is then null.
        if (action) {
            action->trigger();  // a check item toggles here, as from a QMenu
        }
    });
}

}  // namespace qv::shell::qt

#include "dbus_menu.moc"

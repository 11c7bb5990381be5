// A QMenu exported over com.canonical.dbusmenu, the menu protocol that
// StatusNotifierItem hosts read: the host asks for the layout and sends a
// "clicked" event for the item the user chose, which triggers its action.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QAction;
class QMenu;

namespace qv::shell::qt {

class DBusMenuAdaptor;
struct DBusMenuLayoutItem;

class DBusMenuExporter final : public QObject {
    Q_OBJECT
  public:
    // Serves `path` on `bus` until destroyed.
    DBusMenuExporter(QDBusConnection bus, const QString& path, QObject* parent);
    ~DBusMenuExporter() override;

    bool exported() const { return exported_; }
    QDBusConnection bus() const { return bus_; }
    // Not owned; null exports an empty menu.
    void set_menu(QMenu* menu);

    // For the adaptor.
    unsigned revision() const { return revision_; }
    DBusMenuLayoutItem layout(int parent_id, int depth) const;
    QVariantMap properties(int id) const;
    bool known(int id) const;
    void clicked(int id);

  private:
    int id_of(QAction* action) const;
    void forget_actions();
    void changed_later();

    QDBusConnection bus_;
    QString path_;
    bool exported_ = false;
    QObject* host_ = nullptr;
    DBusMenuAdaptor* adaptor_ = nullptr;
    QPointer<QMenu> menu_;
    unsigned revision_ = 1;
    // Ids for the actions as the host sees them; 0 is the menu itself.
    mutable QHash<QAction*, int> ids_;
    mutable QHash<int, QPointer<QAction>> actions_;
    mutable int next_id_ = 1;
    QTimer changed_;
};

}  // namespace qv::shell::qt

// Whether an XEmbed tray runs on this X screen, and word when one starts:
// a tray takes the screen's _NET_SYSTEM_TRAY_S{n} selection and announces
// it with a MANAGER message on the root window.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace qv::shell::qt {

class XEmbedTrayWatch final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    // Watches while it lives; off X11 it never reports.
    explicit XEmbedTrayWatch(QObject* parent);
    ~XEmbedTrayWatch() override;

    // A tray owns the selection now.
    static bool present();

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  signals:
    // After the event that said so has been handled.
    void appeared();

  private:
    unsigned long manager_ = 0;    // the MANAGER atom; 0 off X11
    unsigned long selection_ = 0;  // _NET_SYSTEM_TRAY_S{n}
};

}  // namespace qv::shell::qt

// Desktop notifications over D-Bus, with the click answered by the
// notification server's "default" action.
#pragma once

#include <QObject>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "shell/shell.h"

namespace qv::shell::qt {

class NotificationWatcher : public QObject {
    Q_OBJECT
  public:
    static NotificationWatcher& instance();

    // Posts the notification and blocks the calling thread until it is
    // clicked or closed. Must not be called on the main thread.
    NotificationResponse post(const Notification& notification);

  public slots:
    void on_action(uint id, const QString& key);
    void on_closed(uint id, uint reason);

  private:
    NotificationWatcher();
    void answer(uint id, NotificationResponse response);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<uint, std::optional<NotificationResponse>> waiting_;
    std::map<uint, NotificationResponse> early_;  // answers that came before the wait began
    bool connected_ = false;
};

}  // namespace qv::shell::qt

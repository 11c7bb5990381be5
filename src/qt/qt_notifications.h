// Desktop notifications over D-Bus (org.freedesktop.Notifications). One
// listener hears ActionInvoked and NotificationClosed for every notification
// and hands each answer to the callback of its id; nothing waits for the
// user. Bodies are sent as text: where the server reads markup in them
// (it lists "body-markup" among its capabilities, asked at start and again
// whenever the service's name gets a new owner), &, < and > are escaped.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "shell/shell.h"

namespace qv::shell::qt {

class NotificationCenter : public QObject {
    Q_OBJECT
  public:
    using Responded = std::function<void(NotificationResponse)>;

    // Made on the main thread, by the shell.
    explicit NotificationCenter(QObject* parent);

    // Posts from any thread and returns at once. `responded` runs on the main
    // thread: with the click or the close, or with Error when no notification
    // service took it.
    void post(const Notification& notification, Responded responded);

  public slots:
    void on_action(uint id, const QString& key);
    void on_closed(uint id, uint reason);

  private:
    void ask_capabilities();
    void post_on_main(const Notification& notification, Responded responded);
    void send(const Notification& notification, Responded responded);
    void answer(uint id, NotificationResponse response);

    bool listening_ = false;
    // Unknown until the server has answered GetCapabilities; posts wait for it.
    std::optional<bool> body_markup_;
    // Only the answer to the latest ask counts: an earlier one came from a
    // server that has gone since.
    std::uint64_t asks_ = 0;
    std::vector<std::pair<Notification, Responded>> held_;
    std::map<uint, Responded> waiting_;  // main thread only
};

}  // namespace qv::shell::qt

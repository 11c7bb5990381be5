// One instance per user: a local socket in the user's runtime folder, guarded
// by a lock file so that two launches at the same moment cannot both win.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QLocalSocket;
class QSocketNotifier;

namespace qv::shell::qt {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Longest message a launch may send, line end included; a longer one is
    // answered with a refusal, never taken in part.
    static constexpr qint64 kMaxMessage = 1 << 20;

    SingleInstance();
    ~SingleInstance() override;

    // True when this process is now the instance; false when it handed its
    // arguments to the running one.
    bool acquire(const std::vector<std::string>& args);

    // Called on the main thread for every later launch.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    // Gives the socket and the lock up (before a restart starts the next one).
    void release();

  private:
    enum class HandOver { taken, unanswered, refused };
    HandOver hand_over(const std::vector<std::string>& args, const QDeadlineTimer& deadline,
                       QByteArray& refusal);
    bool listen(QString& error);
    void on_incoming();
    void take_connection(int fd);
    void drop_connection(QLocalSocket* socket);
    void deliver(const QByteArray& line);

    QString dir_;
    QString socket_path_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    QSocketNotifier* incoming_ = nullptr;
    // Open connections of later launches, oldest first.
    std::vector<QLocalSocket*> connections_;
    Handler handler_;
};

// The folder that holds the socket and the lock: in the runtime folder when
// there is one, else in the home folder (never under a shared /tmp, where
// another user could make it first; never under a changed data folder,
// which would allow two instances).
QString instance_dir();

}  // namespace qv::shell::qt

// One instance per user: a local socket in the user's runtime folder, guarded
// by a lock file so that two launches at the same moment cannot both win.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace qv::shell::qt {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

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
    bool hand_over(const std::vector<std::string>& args);
    void on_connection();

    QString dir_;
    QString socket_path_;
    int lock_fd_ = -1;
    QLocalServer* server_ = nullptr;
    Handler handler_;
};

}  // namespace qv::shell::qt

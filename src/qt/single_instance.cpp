#include "qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace qv::shell::qt {
namespace {

QString runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return QString::fromLocal8Bit(xdg) + "/com.quorvella.desktop";
    }
    return QStringLiteral("/tmp/com.quorvella.desktop-%1").arg(::getuid());
}

// The folder must be ours alone: in a shared /tmp another user could have
// made it first and would then answer our launches.
bool private_folder(const QString& dir) {
    const QByteArray path = dir.toLocal8Bit();
    ::mkdir(path.constData(), 0700);
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

SingleInstance::SingleInstance() : dir_(runtime_dir()), socket_path_(dir_ + "/instance.sock") {}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::hand_over(const std::vector<std::string>& args) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    QJsonArray list;
    for (const auto& arg : args) {
        list.append(QString::fromStdString(arg));
    }
    QJsonObject message{{"args", list}, {"cwd", QDir::currentPath()}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    if (!socket.waitForBytesWritten(3000)) {
        return false;
    }
    // The running instance answers once it has taken the message.
    return socket.waitForReadyRead(5000) && socket.readAll().startsWith("ok");
}

bool SingleInstance::acquire(const std::vector<std::string>& args) {
    if (!private_folder(dir_)) {
        std::fprintf(stderr, "%s is not a private folder of this user; not starting\n",
                     dir_.toLocal8Bit().constData());
        std::_Exit(1);
    }
    if (hand_over(args)) {
        return false;
    }
    const QByteArray lock_path = (dir_ + "/instance.lock").toLocal8Bit();
    lock_fd_ = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        std::fprintf(stderr, "cannot open %s; not starting\n", lock_path.constData());
        std::_Exit(1);
    }
    // Another instance holds the lock while it starts; wait for its socket.
    // Two instances must never run: one that never answers means no start.
    for (int attempt = 0; ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if (hand_over(args)) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            return false;
        }
        if (attempt >= 100) {
            std::fprintf(stderr,
                         "another Quorvella is running but does not answer; not starting\n");
            std::_Exit(1);
        }
        QThread::msleep(100);
    }
    QLocalServer::removeServer(socket_path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (server_->listen(socket_path_)) {
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    } else {
        std::fprintf(stderr, "single instance: cannot listen on %s (%s)\n",
                     socket_path_.toLocal8Bit().constData(),
                     server_->errorString().toLocal8Bit().constData());
    }
    return true;
}

void SingleInstance::on_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                return;
            }
            const auto doc = QJsonDocument::fromJson(socket->readLine());
            socket->write("ok\n");
            socket->flush();
            std::vector<std::string> args;
            for (const auto& value : doc.object().value("args").toArray()) {
                args.push_back(value.toString().toStdString());
            }
            const std::string cwd = doc.object().value("cwd").toString().toStdString();
            if (handler_) {
                handler_(std::move(args), cwd);
            }
        });
    }
}

void SingleInstance::release() {
    if (server_ != nullptr) {
        server_->close();
        delete server_;
        server_ = nullptr;
        QLocalServer::removeServer(socket_path_);
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace qv::shell::qt

#include "qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/home_folder.h"
#include "base/text.h"

namespace qv::shell::qt {
namespace {

// How long a launch waits in all for a running instance to take its
// arguments: one that never answers (stopped, hung) must not keep it.
constexpr int kAnswerWaitMs = 10'000;

// sun_path holds 108 bytes with the closing zero.
constexpr qsizetype kMaxSocketPath = 107;

// Absolute only: the socket must never land relative to the working folder.
QString absolute_home() {
    const auto home = home_dir();
    return home && home->is_absolute() ? QFile::decodeName(home->c_str()) : QString();
}

// A home folder may be shared by several machines; each has its own instance.
QString host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    QString host;
    for (const char* c = name; *c != '\0' && host.size() < 64; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '-' || *c == '.';
        host += plain ? QChar(*c) : QChar('_');
    }
    return host.isEmpty() ? QStringLiteral("localhost") : host;
}

// The folder must be ours alone: a folder another user made, a link, or one
// others may look into is refused. Answers a handle on the folder itself, so
// what is checked is what is used.
int open_private_folder(const QString& dir) {
    const QByteArray path = dir.toLocal8Bit();
    ::mkdir(path.constData(), 0700);
    const int fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QString instance_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return QString::fromLocal8Bit(xdg) + "/com.quorvella.desktop";
    }
    const QString home = absolute_home();
    if (home.isEmpty()) {
        return {};
    }
    ::mkdir((home + "/.cache").toLocal8Bit().constData(), 0700);
    return home + "/.cache/com.quorvella.desktop-" + host_name();
}

SingleInstance::SingleInstance() : dir_(instance_dir()) {}

SingleInstance::~SingleInstance() {
    release();
    if (dir_fd_ >= 0) {
        ::close(dir_fd_);
    }
}

bool SingleInstance::hand_over(const std::vector<std::string>& args,
                               const QDeadlineTimer& deadline) {
    const auto left = [&deadline](int most) {
        return static_cast<int>(std::min<qint64>(most, deadline.remainingTime()));
    };
    if (deadline.hasExpired()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(left(1000))) {
        return false;
    }
    // "args" as text; an argument that is not valid UTF-8 also goes byte for
    // byte under "raw" (by its index), so it arrives as given, not mended.
    QJsonArray list;
    QJsonObject raw;
    for (std::size_t i = 0; i < args.size(); ++i) {
        list.append(QString::fromStdString(args[i]));
        if (!is_valid_utf8(args[i])) {
            raw.insert(QString::number(i),
                       QString::fromLatin1(QByteArray::fromStdString(args[i]).toBase64()));
        }
    }
    QJsonObject message{{"args", list}, {"cwd", QDir::currentPath()}};
    if (!raw.isEmpty()) {
        message.insert("raw", raw);
    }
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    if (!socket.waitForBytesWritten(left(kAnswerWaitMs))) {
        return false;
    }
    // The running instance answers once it has taken the message.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(left(kAnswerWaitMs))) {
            return false;
        }
    }
    return socket.readLine().startsWith("ok");
}

bool SingleInstance::acquire(const std::vector<std::string>& args) {
    const QDeadlineTimer deadline(kAnswerWaitMs);
    dir_fd_ = dir_.isEmpty() ? -1 : open_private_folder(dir_);
    if (dir_fd_ < 0) {
        std::fprintf(stderr, "%s is not a private folder of this user; not starting\n",
                     dir_.isEmpty() ? "the instance folder (no home folder)"
                                    : dir_.toLocal8Bit().constData());
        std::_Exit(1);
    }
    socket_path_ = dir_ + "/instance.sock";
    if (socket_path_.toLocal8Bit().size() > kMaxSocketPath) {
        // Too long for a socket address: reach the same folder through the
        // handle this process holds on it.
        socket_path_ = QStringLiteral("/proc/self/fd/%1/instance.sock").arg(dir_fd_);
    }
    if (hand_over(args, deadline)) {
        return false;
    }
    lock_fd_ = ::openat(dir_fd_, "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        std::fprintf(stderr, "cannot open %s/instance.lock; not starting\n",
                     dir_.toLocal8Bit().constData());
        std::_Exit(1);
    }
    // Another instance holds the lock while it starts; wait for its socket.
    // Two instances must never run: one that never answers means no start.
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (hand_over(args, deadline)) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            return false;
        }
        if (deadline.hasExpired()) {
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
        // Bytes past one message are never kept: the buffer holds at most a
        // message, and a full buffer without a line end drops the connection.
        socket->setReadBufferSize(kMaxMessage);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() >= kMaxMessage) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            const auto doc = QJsonDocument::fromJson(socket->readLine());
            socket->write("ok\n");
            socket->flush();
            std::vector<std::string> args;
            const QJsonObject raw = doc.object().value("raw").toObject();
            const QJsonArray text = doc.object().value("args").toArray();
            for (qsizetype i = 0; i < text.size(); ++i) {
                const QJsonValue bytes = raw.value(QString::number(i));
                args.push_back(
                    bytes.isString()
                        ? QByteArray::fromBase64(bytes.toString().toLatin1()).toStdString()
                        : text[i].toString().toStdString());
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

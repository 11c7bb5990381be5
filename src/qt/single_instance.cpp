#include "qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/home_folder.h"
#include "base/text.h"

namespace qv::shell::qt {
namespace {

// How long a launch waits in all for a running instance to take its
// arguments: one that never answers (stopped, hung) must not keep it.
constexpr int kAnswerWaitMs = 10'000;

// sun_path holds 108 bytes with the closing zero.
constexpr qsizetype kMaxSocketPath = 107;

// A launch sends its message as soon as it is connected: a connection that
// stays silent this long is not a launch and gives its place up.
constexpr int kIdleMs = 5'000;

// Connections held at once; past it the oldest goes, so a launch that has
// just connected is always heard.
constexpr std::size_t kMaxConnections = 32;

// Launches that wait for the instance to take them.
constexpr int kBacklog = 64;

// When no descriptor is left to accept with, the launch waits in the
// backlog and accepting is tried again after this long.
constexpr int kAcceptPauseMs = 200;

// What is read and forgotten of a message over the limit, so that its
// sender can finish writing and read the refusal; a sender that goes on
// past this is dropped.
constexpr qint64 kMaxSkipped = 3 * SingleInstance::kMaxMessage;

// Answers. Launches of any version take an answer that begins with "ok" as
// taken; every other answer is a refusal whose text the launch shows, so no
// other answer may begin with "ok".
constexpr char kTaken[] = "ok\n";
constexpr char kTooLong[] =
    "the launch arguments are too long to hand over to the running Quorvella (1 MiB at most)";
constexpr char kRefused[] = "the running Quorvella refused the launch";

// A refusal as the launch shows it: one line of plain text, not too long.
QByteArray shown_refusal(const QByteArray& answer) {
    QByteArray shown;
    for (const char c : answer) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
        }
    }
    shown = QByteArray::fromStdString(truncate_chars(shown.trimmed().toStdString(), 300));
    return shown.isEmpty() ? QByteArray(kRefused) : shown;
}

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

SingleInstance::HandOver SingleInstance::hand_over(const std::vector<std::string>& args,
                                                   const QDeadlineTimer& deadline,
                                                   QByteArray& refusal) {
    const auto left = [&deadline](int most) {
        return static_cast<int>(std::min<qint64>(most, deadline.remainingTime()));
    };
    if (deadline.hasExpired()) {
        return HandOver::unanswered;
    }
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(left(1000))) {
        return HandOver::unanswered;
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
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n";
    if (line.size() > kMaxMessage) {
        refusal = kTooLong;
        return HandOver::refused;
    }
    socket.write(line);
    if (!socket.waitForBytesWritten(left(kAnswerWaitMs))) {
        return HandOver::unanswered;
    }
    // The running instance answers once it has taken the message.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(left(kAnswerWaitMs))) {
            return HandOver::unanswered;
        }
    }
    const QByteArray answer = socket.readLine();
    if (answer.startsWith("ok")) {
        return HandOver::taken;
    }
    refusal = shown_refusal(answer);
    return HandOver::refused;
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
    // Whether the running instance took the arguments; one that refused them
    // (whatever its version) ends this launch with its reason.
    const auto handed = [&] {
        QByteArray refusal;
        switch (hand_over(args, deadline, refusal)) {
            case HandOver::taken:
                return true;
            case HandOver::refused:
                std::fprintf(stderr, "%s\n", refusal.constData());
                std::_Exit(1);
            case HandOver::unanswered:
                break;
        }
        return false;
    };
    if (handed()) {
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
        if (handed()) {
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
    QString error;
    if (!listen(error)) {
        std::fprintf(stderr, "single instance: cannot listen on %s (%s)\n",
                     socket_path_.toLocal8Bit().constData(), error.toLocal8Bit().constData());
    }
    return true;
}

// The socket is made in this user's private folder, where nobody else can
// reach it while it gets its mode. Accepting is ours, not a local server's:
// a failed accept (no descriptor left) must never close the socket or
// delete its file, which would leave every later launch unanswered.
bool SingleInstance::listen(QString& error) {
    const QByteArray path = QFile::encodeName(socket_path_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        error = QStringLiteral("the path is too long");
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A socket left by an instance that ended without giving it up: the lock
    // is ours, so nobody listens on it.
    ::unlinkat(dir_fd_, "instance.sock", 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               static_cast<std::size_t>(path.size()) + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::fchmodat(dir_fd_, "instance.sock", S_IRWXU, 0) != 0 || ::listen(fd, kBacklog) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    incoming_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(incoming_, &QSocketNotifier::activated, this, &SingleInstance::on_incoming);
    return true;
}

void SingleInstance::on_incoming() {
    // A few at a time, so a stream of connections cannot hold the loop.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            take_connection(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        // No descriptor left: the oldest connection gives its own up. With
        // none held, or short of memory, the launch waits in the backlog and
        // accepting is tried again shortly; the socket stays all along.
        if ((errno == EMFILE || errno == ENFILE) && !connections_.empty()) {
            drop_connection(connections_.front());
            continue;
        }
        incoming_->setEnabled(false);
        QTimer::singleShot(kAcceptPauseMs, this, [this] {
            if (incoming_ != nullptr) {
                incoming_->setEnabled(true);
            }
        });
        return;
    }
}

void SingleInstance::take_connection(int fd) {
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete socket;
        return;
    }
    while (connections_.size() >= kMaxConnections) {
        drop_connection(connections_.front());
    }
    connections_.push_back(socket);
    connect(socket, &QObject::destroyed, this,
            [this, socket] { std::erase(connections_, socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);

    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(kIdleMs);
    connect(idle, &QTimer::timeout, this, [this, socket] { drop_connection(socket); });
    idle->start();

    // The buffer holds at most one message; what is past it in a message over
    // the limit is read and forgotten up to its line end (`skipped` counts
    // it, -1 while no such message is under way).
    socket->setReadBufferSize(kMaxMessage);
    auto skipped = std::make_shared<qint64>(-1);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle, skipped] {
        idle->start();
        // Every message in the buffer is read before any answer goes: a
        // launch that has gone makes the answer fail and the socket close.
        std::vector<QByteArray> lines;
        QByteArray answers;
        while (socket->bytesAvailable() > 0) {
            if (*skipped >= 0) {
                const QByteArray part = socket->readLine(64 * 1024);
                *skipped = part.endsWith('\n') ? -1 : *skipped + part.size();
                if (*skipped > kMaxSkipped) {
                    drop_connection(socket);
                    return;
                }
            } else if (socket->canReadLine()) {
                lines.push_back(socket->readLine());
                answers += kTaken;
            } else if (socket->bytesAvailable() >= kMaxMessage) {
                answers += QByteArray(kTooLong) + "\n";
                *skipped = 0;
            } else {
                break;
            }
        }
        if (!answers.isEmpty()) {
            socket->write(answers);
            socket->flush();
        }
        for (const QByteArray& line : lines) {
            deliver(line);
        }
    });
}

void SingleInstance::drop_connection(QLocalSocket* socket) {
    std::erase(connections_, socket);
    socket->abort();
    socket->deleteLater();
}

void SingleInstance::deliver(const QByteArray& line) {
    const auto doc = QJsonDocument::fromJson(line);
    std::vector<std::string> args;
    const QJsonObject raw = doc.object().value("raw").toObject();
    const QJsonArray text = doc.object().value("args").toArray();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QJsonValue bytes = raw.value(QString::number(i));
        args.push_back(bytes.isString()
                           ? QByteArray::fromBase64(bytes.toString().toLatin1()).toStdString()
                           : text[i].toString().toStdString());
    }
    const std::string cwd = doc.object().value("cwd").toString().toStdString();
    if (handler_) {
        handler_(std::move(args), cwd);
    }
}

void SingleInstance::release() {
    if (incoming_ != nullptr) {
        delete incoming_;
        incoming_ = nullptr;
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlinkat(dir_fd_, "instance.sock", 0);
    }
    for (QLocalSocket* socket : std::exchange(connections_, {})) {
        socket->abort();
        delete socket;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace qv::shell::qt

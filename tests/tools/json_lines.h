// How our test helpers talk to the test that started them: orders come in as
// lines on standard input, and every report goes out as one compact JSON
// object on a line of standard output.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QString>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <utility>

inline void print_line(const QJsonObject& line) {
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// Hands each whole line read from standard input to `on_line`; once the
// input ends (the test has gone) the application quits.
class InputLines {
  public:
    explicit InputLines(std::function<void(const QString&)> on_line)
        : on_line_(std::move(on_line)), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read(); });
    }

  private:
    void read() {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            notifier_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(buffer, n);
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending_.left(end));
            pending_.remove(0, end + 1);
            on_line_(line);
        }
    }

    std::function<void(const QString&)> on_line_;
    QSocketNotifier notifier_;
    QByteArray pending_;  // bytes of a line not yet ended
};

#include "base/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/text.h"

namespace qv {
namespace {

using std::chrono::steady_clock;

// How long a line waits for the lock before it goes in without it: another
// copy stopped in a debugger or a backup tool may hold it for ever.
constexpr auto kLockWait = std::chrono::milliseconds(50);
constexpr auto kLockPoll = std::chrono::milliseconds(2);

// Private like the state file, never written through a link left in its
// place, and never waited on: a FIFO at the path would block a plain open.
// Read too, for the last byte a cut-off line left.
int open_log(const std::filesystem::path& file, int extra_flags) {
    return ::open(file.c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags,
                  0600);
}

bool lock_before(int fd, steady_clock::time_point until) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(kLockPoll);
    }
}

// One open of the log; closing it lets its lock go.
class LogFile {
  public:
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(LogFile&& other) noexcept { *this = std::move(other); }
    LogFile& operator=(LogFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        size = other.size;
        locked = other.locked;
        return *this;
    }
    LogFile(const LogFile&) = delete;
    ~LogFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

    std::uintmax_t size = 0;
    bool locked = false;  // only a locked writer moves, trims or takes back

  private:
    int fd_ = -1;
};

bool is_regular(int fd, std::uintmax_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    size = static_cast<std::uintmax_t>(info.st_size);
    return true;
}

// The regular file under `file` now, locked for this line when the lock
// comes in time: writers take turns through a lock on the file itself, and
// one that waited while another moved the file aside opens the new one.
std::optional<LogFile> open_log_file(const std::filesystem::path& file, int extra_flags,
                                     steady_clock::time_point until) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        LogFile log(open_log(file, extra_flags));
        if (log.fd() < 0 || !is_regular(log.fd(), log.size)) {
            return std::nullopt;
        }
        if (!lock_before(log.fd(), until)) {
            return log;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(log.fd(), &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            log.size = static_cast<std::uintmax_t>(held.st_size);
            log.locked = true;
            return log;
        }
        extra_flags = 0;
    }
    return std::nullopt;
}

// How much went in; a full disk stops it short.
std::size_t write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool ends_in_newline(int fd, std::uintmax_t size) {
    char last = '\n';
    return size == 0 || ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n';
}

void echo(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void write_log(const std::filesystem::path& dir, std::string_view text) {
    write_log(dir, text, kLogRotateBytes);
}

void write_log(const std::filesystem::path& dir, std::string_view text,
               std::uintmax_t rotate_bytes) {
    const std::string stamp = std::to_string(unix_now_secs()) + ' ';
    std::string line = stamp + escape_controls(text) + '\n';
    echo(line);

    // Opened anew for every line: another process (or a user) may move the
    // file away.
    const std::filesystem::path file = dir / "quorvella.log";
    const auto until = steady_clock::now() + kLockWait;
    std::optional<LogFile> log = open_log_file(file, 0, until);
    if (!log) {
        return;
    }
    std::optional<std::error_code> move_failure;
    if (log->locked && log->size > 0 && log->size + line.size() > rotate_bytes) {
        // Moved while the lock is held, so it moves once however many
        // writers reached the limit; the next one finds the new file.
        std::filesystem::path old = file;
        old += ".1";
        if (::rename(file.c_str(), old.c_str()) == 0) {
            // O_EXCL fails where another writer made it first: then its file.
            std::optional<LogFile> fresh = open_log_file(file, O_EXCL, until);
            if (!fresh) {
                fresh = open_log_file(file, 0, until);
            }
            if (fresh) {
                log = std::move(fresh);
            }
        } else {
            move_failure = std::error_code(errno, std::generic_category());
        }
    }
    // Where it cannot move aside it still never passes twice its limit: it
    // starts again, saying why, rather than fill the disk.
    if (log->size + line.size() > 2 * rotate_bytes) {
        if (!move_failure || ::ftruncate(log->fd(), 0) != 0) {
            return;  // the standard-error copy is all this line gets
        }
        log->size = 0;
        const std::string note = stamp + "log: cannot move it aside to quorvella.log.1 (" +
                                 move_failure->message() + "), so it starts again\n";
        echo(note);
        line = note + line;
    }
    // A line cut short by a full disk (written without the lock) ends here,
    // so the next one never joins it.
    if (!ends_in_newline(log->fd(), log->size)) {
        line.insert(line.begin(), '\n');
    }
    const std::size_t written = write_all(log->fd(), line);
    if (written > 0 && written < line.size() && log->locked) {
        // Taken back whole: the append began `written` bytes before here.
        const off_t end = ::lseek(log->fd(), 0, SEEK_CUR);
        if (end >= static_cast<off_t>(written)) {
            (void)::ftruncate(log->fd(), end - static_cast<off_t>(written));
        }
    }
}

std::string log_excerpt(std::string_view outside) {
    return truncate_chars(outside, kLogOutsideChars);
}

}  // namespace qv

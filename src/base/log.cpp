#include "base/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/text.h"

namespace qv {
namespace {

// Private like the state file, and never written through a link left in its
// place.
int open_log(const std::filesystem::path& file, int extra_flags) {
    return ::open(file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0600);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The file under `file` now, locked for this line, and its status in `held`:
// writers take turns through a lock on the file itself, and one that waited
// while another moved the file aside opens the new one.
int open_locked_log(const std::filesystem::path& file, struct stat& held) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open_log(file, 0);
        if (fd < 0) {
            return -1;
        }
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

}  // namespace

void write_log(const std::filesystem::path& dir, std::string_view text) {
    std::string line = std::to_string(unix_now_secs());
    line += ' ';
    line += escape_controls(text);
    line += '\n';

    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    // Opened anew for every line: another process (or a user) may move the
    // file away.
    const std::filesystem::path file = dir / "quorvella.log";
    struct stat info {};
    int fd = open_locked_log(file, info);
    if (fd < 0) {
        return;
    }
    if (info.st_size > 0 &&
        static_cast<std::uintmax_t>(info.st_size) + line.size() > kLogRotateBytes) {
        // Moved while the lock is held, so it moves once however many
        // writers reached the limit; the next one finds the new file.
        std::filesystem::path old = file;
        old += ".1";
        if (::rename(file.c_str(), old.c_str()) == 0) {
            int fresh = open_log(file, O_EXCL);
            if (fresh >= 0) {
                ::flock(fresh, LOCK_EX);
            } else {
                fresh = open_locked_log(file, info);  // another writer made it first
            }
            if (fresh >= 0) {
                ::close(fd);
                fd = fresh;
            }
        }
    }
    write_all(fd, line);
    ::close(fd);
}

std::string log_excerpt(std::string_view outside) {
    return truncate_chars(outside, kLogOutsideChars);
}

}  // namespace qv

/*
 * Makes a copy in three attempts of falling cost, of which clone_or_copy runs the first itself and
 * leaves the other two to copy_bytes. Errors travel as errno values, with 0 for success, and
 * become text only when clone_or_copy returns.
 */
#include "local/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

// Falls back from copy_file_range when the kernel or the file systems
// refuse it before the first byte.
bool copy_range_unsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EPERM;
}

// Both descriptors are used at their own file offsets, so the change to read and write can start
// where copy_file_range stopped. That change is made only before the first byte has moved; a later
// failure ends the copy with its errno.
int copy_bytes(int in, int out) {
    bool ranged = true;
    bool moved_any = false;
    char buffer[1 << 16];
    for (;;) {
        if (ranged) {
            // Asks for at most 1 GiB a call, so a 2.5 GiB file needs at least three calls, and a
            // last one returning 0 ends the loop.
            const ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (got > 0) {
                moved_any = true;
                continue;
            }
            if (got == 0) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (moved_any || !copy_range_unsupported(errno)) {
                return errno;
            }
            ranged = false;
        }
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A write may take only part of the buffer: after 40000 of 65536 bytes, the next one
        // starts at 40000 and offers the other 25536.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += put;
        }
    }
}

}  // namespace

Result<void> clone_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
    // then turns it away.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        return fail(std::strerror(errno));
    }
    struct stat facts {};
    if (::fstat(in, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        const int error = S_ISREG(facts.st_mode) ? errno : EINVAL;
        ::close(in);
        return fail(std::strerror(error));
    }
    // With O_EXCL an existing name makes the open fail, so the unlink below can only concern a
    // file this call created.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return fail(std::strerror(error));
    }
    int error = 0;
    if (::ioctl(out, FICLONE, in) != 0) {
        error = copy_bytes(in, out);
    }
    // Closing can report a write error that came late. It counts as a failed copy, but does not
    // replace an earlier error.
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    ::close(in);
    if (error != 0) {
        ::unlink(to.c_str());
        return fail(std::strerror(error));
    }
    return {};
}

}  // namespace qv

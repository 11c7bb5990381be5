/*
 * Replaces a file by writing a temporary and renaming it over the target. replace_file keeps a
 * fixed order: write and fsync the temporary, run the caller's hook, rename, then fsync the
 * folder. A failed step ends the run with a message that os_error builds from the errno value
 * handed to it.
 */
#include "base/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string os_error(const char* what, const fs::path& file, int error) {
    return std::string(what) + " " + file.filename().string() + ": " + std::strerror(error);
}

Result<void> write_all(int fd, std::string_view text, const fs::path& file) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A signal that came before any byte was written is no failure; the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(os_error("write", file, errno));
        }
        // write may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates the file afresh (0600 from the start, never through a link) and
// makes its contents durable before it is renamed into place.
Result<void> write_temporary(const fs::path& tmp, std::string_view text) {
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(os_error("create", tmp, errno));
    }
    Result<void> written = write_all(fd, text, tmp);
    if (written && ::fsync(fd) != 0) {
        written = fail(os_error("fsync", tmp, errno));
    }
    // The descriptor is closed in either case, but an earlier error stays the one reported.
    if (::close(fd) != 0 && written) {
        written = fail(os_error("close", tmp, errno));
    }
    if (!written) {
        ::unlink(tmp.c_str());
    }
    return written;
}

void sync_folder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the rename itself has already happened
        ::close(fd);
    }
}

}  // namespace

Result<void> replace_file(const fs::path& file, const fs::path& temporary, std::string_view text,
                          const std::function<Result<void>()>& before_rename) {
    if (auto written = write_temporary(temporary, text); !written) {
        return written;
    }
    if (before_rename) {
        if (auto ready = before_rename(); !ready) {
            ::unlink(temporary.c_str());
            return ready;
        }
    }
    // rename works only within one file system, so the temporary must lie on the same one as the
    // target.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return fail(os_error("rename", temporary, errno));
    }
    sync_folder(file.parent_path());
    return {};
}

}  // namespace qv

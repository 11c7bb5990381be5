#include "local/job_files.h"

#include <unistd.h>

#include <cerrno>

#include "base/regular_file.h"
#include "base/safe_file.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// From offset to the end; nothing when that is more than `limit` bytes, or
// (with `cut`) the first `limit` of them.
std::optional<std::string> read_from(const RegularFile& file, std::uint64_t offset,
                                     std::uint64_t limit, bool cut) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n =
            ::pread(file.fd(), buffer, sizeof buffer, static_cast<off_t>(offset + text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            if (!cut) {
                return std::nullopt;  // a file that grew past the bound
            }
            text.append(buffer, static_cast<std::size_t>(limit - text.size()));
            return text;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> read_job_file(const fs::path& path, std::uint64_t limit) {
    const RegularFile file = RegularFile::open(path);
    if (!file.ok() || file.size() > limit) {
        return std::nullopt;
    }
    return read_from(file, 0, limit, false);
}

std::optional<std::string> read_job_file_tail(const fs::path& path, std::uint64_t limit) {
    const RegularFile file = RegularFile::open(path);
    if (!file.ok()) {
        return std::nullopt;
    }
    const std::uint64_t start = file.size() > limit ? file.size() - limit : 0;
    // A log still being written may grow while we read: what was there is enough.
    return read_from(file, start, limit, true);
}

Result<void> write_job_file(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    temporary += ".new";
    return replace_file(path, temporary, text);
}

}  // namespace qv

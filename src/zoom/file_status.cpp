/*
 * Two stat calls share one conversion, from_stat(), so a followed path and a link read as itself
 * give the same kind of FileStatus. A failed call gives nothing, whatever its reason.
 */
#include "zoom/file_status.h"

#include <sys/stat.h>

namespace qv {
namespace {

FileStatus from_stat(const struct stat& status) {
    using namespace std::chrono;
    // A negative size becomes 0 rather than a huge unsigned number.
    return FileStatus{S_ISDIR(status.st_mode), S_ISREG(status.st_mode),
                      status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0,
                      WallTime(duration_cast<WallTime::duration>(
                          seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)))};
}

}  // namespace

std::optional<FileStatus> file_status(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return from_stat(status);
}

std::optional<FileStatus> own_file_status(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return from_stat(status);
}

std::uint64_t unix_secs(WallTime time) {
    // floor rounds towards the past: 12.9 s gives 12, and -0.5 s gives -1, which then becomes 0.
    const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace qv

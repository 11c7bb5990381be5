/*
 * Opens a path once and answers later questions from that one attempt: open leaves either a
 * descriptor, an errno value or the not-regular mark, and the destructor closes a descriptor that
 * release has not handed over.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

RegularFile RegularFile::open(const std::filesystem::path& path) {
    RegularFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        file.error_ = errno;
        return file;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        file.error_ = errno;
        ::close(fd);
        return file;
    }
    // fstat looked at the opened file itself, so a path swapped in the meantime cannot change the
    // answer.
    if (!S_ISREG(info.st_mode)) {
        file.not_regular_ = true;
        ::close(fd);
        return file;
    }
    // Reads of a regular file never wait anyway; the flag only kept the open
    // from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd_ = fd;
    file.size_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), error_(other.error_), not_regular_(other.not_regular_), size_(other.size_) {
    // The source gives up the descriptor, so only one of the two destructors closes it.
    other.fd_ = -1;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RegularFile::error() const {
    if (not_regular_) {
        return "not a regular file";
    }
    return error_ != 0 ? std::strerror(error_) : std::string();
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace qv

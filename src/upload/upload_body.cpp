#include "upload/upload_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/clock.h"

namespace qv {
namespace {

std::string system_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

}  // namespace

Result<std::shared_ptr<OpenFile>> OpenFile::open_at(const std::filesystem::path& path,
                                                    std::uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(system_error_text(errno));
    }
    std::shared_ptr<OpenFile> file(new OpenFile(fd));
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(system_error_text(EINVAL));
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return fail(system_error_text(errno));
    }
    return file;
}

OpenFile::~OpenFile() {
    ::close(fd_);
}

Result<std::size_t> OpenFile::read(std::span<char> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(system_error_text(errno));
        }
    }
}

UploadBody::UploadBody(std::shared_ptr<OpenFile> file, std::uint64_t length, std::size_t read_size,
                       std::uint64_t base, std::shared_ptr<TransferCounters> counters,
                       std::shared_ptr<std::atomic<bool>> paused, UploadProgress progress)
    : file_(std::move(file)),
      left_(length),
      read_size_(read_size),
      base_(base),
      counters_(std::move(counters)),
      paused_(std::move(paused)),
      progress_(std::move(progress)) {}

Result<std::size_t> UploadBody::next(std::span<char> into) {
    if (left_ == 0 || into.empty()) {
        return std::size_t{0};
    }
    const Result<std::size_t> block = file_->read(into.first(
        static_cast<std::size_t>(std::min<std::uint64_t>({left_, read_size_, into.size()}))));
    if (!block || *block == 0) {
        return block;
    }
    if (paused_->load()) {
        return fail("paused");
    }
    left_ -= *block;
    counters_->note_progress(process_clock().mono_ms());
    const std::uint64_t sent = counters_->sent += *block;
    if (progress_) {
        progress_(base_ + sent);
    }
    return block;
}

}  // namespace qv

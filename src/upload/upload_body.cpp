/*
 * Reads one slice of a file into buffers that the sender supplies. OpenFile owns the descriptor
 * and sets the starting position; UploadBody::next then draws from it until the slice, the buffer
 * or the file runs out. After each block it updates the counters shared with the watchdog, and it
 * polls the pause flag shared with the rest of the upload.
 */
#include "upload/upload_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/clock.h"
#include "base/regular_file.h"

namespace qv {
namespace {

std::string system_error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

}  // namespace

Result<std::shared_ptr<OpenFile>> OpenFile::open_at(const std::filesystem::path& path,
                                                    std::uint64_t offset) {
    // Never waits on a FIFO or reads a device: the upload thread would hang.
    RegularFile opened = RegularFile::open(path);
    if (!opened.ok()) {
        return fail(opened.error());
    }
    const int fd = opened.release();
    // From here the object owns the descriptor, so the early returns below close it. Plain new is
    // needed because make_shared cannot reach the private constructor.
    std::shared_ptr<OpenFile> file(new OpenFile(fd));
    // A larger offset would not survive the cast to off_t. One merely past the file's end passes,
    // and the first read then gives 0.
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
        // EINTR means a signal arrived before any byte was read, so the read can simply be
        // repeated.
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
    // The stored failure is not cleared, so each later call fails the same way.
    if (ended_by_) {
        return fail(*ended_by_);
    }
    std::size_t given = 0;
    while (left_ > 0 && given < into.size()) {
        // With 300,000 bytes left, a read size of 262,144 and a roomy buffer, full reads take
        // 262,144 and then 37,856 bytes.
        const Result<std::size_t> block =
            file_->read(into.subspan(given).first(static_cast<std::size_t>(
                std::min<std::uint64_t>({left_, read_size_, into.size() - given}))));
        if (!block) {
            // What was read before it still goes; the error ends the next call.
            if (given == 0) {
                return block;
            }
            ended_by_ = block.error();
            break;
        }
        if (*block == 0) {
            break;
        }
        if (paused_->load()) {
            // The bytes of this read are dropped; those read before it go.
            if (given == 0) {
                return fail("paused");
            }
            ended_by_ = "paused";
            break;
        }
        left_ -= *block;
        given += *block;
        counters_->note_progress(process_clock().mono_ms());
        // The atomic += gives the new total, this block included: base 6,291,456 and a first block
        // of 262,144 report position 6,553,600.
        const std::uint64_t sent = counters_->sent += *block;
        if (progress_) {
            progress_(base_ + sent);
        }
    }
    return given;
}

}  // namespace qv

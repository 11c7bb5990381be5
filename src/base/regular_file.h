// Opening a file to read without being stopped by what it turns out to be: a
// FIFO without a writer blocks an open for ever and a device never ends, so
// the open does not wait, and anything but a regular file (a link counting by
// its target) is refused before the first read.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv {

class RegularFile {
  public:
    static RegularFile open(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    bool ok() const { return fd_ >= 0; }
    // Nothing at the path (or a folder on the way is missing).
    bool missing() const { return error_ == ENOENT || error_ == ENOTDIR; }
    // Something that is not a regular file is there.
    bool not_regular() const { return not_regular_; }
    // "not a regular file", or the system's text for the failed open.
    std::string error() const;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Hands the open descriptor (blocking reads, as usual) to the caller.
    int release();

  private:
    RegularFile() = default;

    int fd_ = -1;
    int error_ = 0;
    bool not_regular_ = false;
    std::uint64_t size_ = 0;
};

}  // namespace qv

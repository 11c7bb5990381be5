// The body of an upload request, read from the file block by block while the
// request is sent, straight into the HTTP client's send buffer: memory stays
// at that one buffer whatever the file's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "upload/transfer_counters.h"
#include "upload/upload_file.h"

namespace qv {

// Largest single read of a TUS chunk and of a presigned body.
inline constexpr std::size_t TUS_READ_BYTES = 262'144;
inline constexpr std::size_t PRESIGNED_READ_BYTES = 1'048'576;

// A file open for reading, closed with the object.
class OpenFile {
  public:
    // Opened and positioned at `offset`; the error is the system's text.
    static Result<std::shared_ptr<OpenFile>> open_at(const std::filesystem::path& path,
                                                     std::uint64_t offset);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Up to into.size() bytes into `into`: how many, 0 at the end of the file.
    Result<std::size_t> read(std::span<char> into);

  private:
    explicit OpenFile(int fd) : fd_(fd) {}
    int fd_;
};

class UploadBody {
  public:
    // Sends at most `length` bytes of `file` from its present position; `base`
    // is the file position of the first of them, for the progress callback.
    UploadBody(std::shared_ptr<OpenFile> file, std::uint64_t length, std::size_t read_size,
               std::uint64_t base, std::shared_ptr<TransferCounters> counters,
               std::shared_ptr<std::atomic<bool>> paused, UploadProgress progress);

    // Fills the start of `into` with the next bytes, in reads of at most the
    // read size, each counted and reported as it comes: how many, 0 at the
    // end. Fails with "paused" once uploads are paused (the bytes of that
    // read are dropped) or with the read error; when bytes of earlier reads
    // were already given in this call, they go, and the next call fails. A
    // form of HttpRequest::body_source.
    Result<std::size_t> next(std::span<char> into);

  private:
    std::shared_ptr<OpenFile> file_;
    std::uint64_t left_;
    std::size_t read_size_;
    std::uint64_t base_;
    std::shared_ptr<TransferCounters> counters_;
    std::shared_ptr<std::atomic<bool>> paused_;
    UploadProgress progress_;
    std::optional<std::string> ended_by_;  // the failure the next call gives
};

}  // namespace qv

// Shows how far one upload attempt has come: the status line and the row's
// percentage and time left, written only when the whole percentage changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "upload/upload_file.h"

namespace qv {

class Ctx;

// "Uploading “{title}” — {pct}%": the status line while bytes go out.
std::string uploading_status(const std::string& title, std::uint64_t pct);

class UploadProgressReporter {
  public:
    // Starts the clock of the time-left estimate. An empty file counts as
    // one byte, so no percentage divides by zero.
    UploadProgressReporter(std::shared_ptr<Ctx> ctx, std::string key, std::string title,
                           std::uint64_t size);

    // The byte position from the file's start; safe from any thread.
    void upload_progress(std::uint64_t position);

    // The transfers' callback, holding the reporter.
    static UploadProgress callback(const std::shared_ptr<UploadProgressReporter>& reporter);

  private:
    std::optional<std::uint64_t> eta_secs(std::uint64_t position, std::uint64_t first) const;

    std::shared_ptr<Ctx> ctx_;
    std::string key_;
    std::string title_;
    std::uint64_t started_ms_;
    std::uint64_t total_;
    std::mutex first_mutex_;
    std::optional<std::uint64_t> first_position_;
    std::atomic<std::uint64_t> last_pct_{0};
};

}  // namespace qv

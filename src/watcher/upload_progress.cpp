/*
 * Turns byte positions from a running transfer into a percentage and a time left. The callback
 * shares ownership of the reporter, so the reporter lives as long as the transfer holds it. Most
 * of the work is skipped unless the whole percentage changed.
 */
#include "watcher/upload_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.h"
#include "context/ctx.h"

namespace qv {
namespace {

// Below this much time the rate says too little to estimate from.
constexpr double kEtaAfterSecs = 3.0;

// The prefix keeps GCC and Clang from warning about the non-standard type in pedantic builds.
__extension__ using Wide = unsigned __int128;

}  // namespace

std::string uploading_status(const std::string& title, std::uint64_t pct) {
    return "Uploading \u201c" + title + "\u201d \u2014 " + std::to_string(pct) + "%";
}

UploadProgressReporter::UploadProgressReporter(std::shared_ptr<Ctx> ctx, std::string key,
                                               std::string title, std::uint64_t size)
    : ctx_(std::move(ctx)),
      key_(std::move(key)),
      title_(std::move(title)),
      started_ms_(process_clock().mono_ms()),
      total_(std::max<std::uint64_t>(size, 1)) {}

UploadProgress UploadProgressReporter::callback(
    const std::shared_ptr<UploadProgressReporter>& reporter) {
    return [reporter](std::uint64_t position) { reporter->upload_progress(position); };
}

void UploadProgressReporter::upload_progress(std::uint64_t position) {
    std::uint64_t first = 0;
    {
        std::lock_guard lock(first_mutex_);
        // An attempt may begin partway into the file, so the first position is kept and the rate
        // counts just the bytes sent since.
        if (!first_position_) {
            first_position_ = position;
        }
        first = *first_position_;
    }
    // Exact in 128 bits, so a position near the 64-bit limit does not wrap.
    const auto scaled = static_cast<Wide>(position) * 100 / total_;
    const std::uint64_t pct = scaled > 100 ? 100 : static_cast<std::uint64_t>(scaled);
    // Of several threads arriving with the same new percentage, one reports it. The stored value
    // starts at 0, so nothing is written at 0%.
    if (last_pct_.exchange(pct) == pct) {
        return;
    }
    // Called from inside the request body: waiting for the main thread here
    // would hold the upload whenever the desktop is busy.
    report_status_posted(*ctx_, uploading_status(title_, pct));
    const std::optional<std::uint64_t> eta = eta_secs(position, first);
    auto ui = ctx_->ui.lock();
    if (const auto row = ui->uploads.find(key_); row != ui->uploads.end()) {
        row->second.pct = static_cast<std::uint8_t>(pct);
        row->second.eta_s = eta;
    }
}

std::optional<std::uint64_t> UploadProgressReporter::eta_secs(std::uint64_t position,
                                                              std::uint64_t first) const {
    const std::uint64_t now = process_clock().mono_ms();
    const double elapsed = now > started_ms_ ? static_cast<double>(now - started_ms_) / 1000 : 0;
    if (position <= first || elapsed <= kEtaAfterSecs) {
        return std::nullopt;
    }
    // Starting at 40 MB of 100 and reaching 60 MB after 10 seconds gives 2 MB per second, so the
    // remaining 40 MB take 20 seconds.
    const double rate = static_cast<double>(position - first) / elapsed;
    const std::uint64_t left = total_ > position ? total_ - position : 0;
    const double eta = static_cast<double>(left) / rate;
    if (!(eta > 0)) {
        return 0;
    }
    // Converting a double outside the integer's range is undefined, and the maximum rounds up to
    // 2^64 as a double, so equality must be caught too.
    if (eta >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(eta);
}

}  // namespace qv

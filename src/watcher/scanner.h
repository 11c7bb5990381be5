// The watch-folder scanner: every few seconds it looks at the watch folder and
// the files added by hand, keeps the rows of recordings that are still being
// written or wait their turn, and starts one recording at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "records/rows.h"
#include "store/state.h"
#include "watcher/candidate.h"
#include "watcher/connectivity.h"
#include "watcher/retry_table.h"
#include "zoom/recordings.h"

namespace qv {

class Ctx;

// The recording that runs: its upload key and display name.
struct RunningRecording {
    std::string key;
    std::string name;
};
using CurrentUpload = Guarded<std::optional<RunningRecording>>;
using CurrentUploadPtr = std::shared_ptr<CurrentUpload>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Seconds between connectivity waits while uploads wait offline.
inline constexpr std::uint64_t PROBE_INTERVAL_SECS = 30;
// Rows of finished recordings brought back at start.
inline constexpr std::size_t RESTORED_ROWS = 3;

// What the scanner does beyond its own pass; tests replace the task starter
// and the connectivity check.
struct ScannerHooks {
    PipelineStep pipeline;
    std::function<void(std::string name, std::function<void()> work)> start_task;
    OnlineCheck online_check = service_reachable;
    // How far folder times may lag a change; nothing for the file system's own.
    std::optional<std::chrono::nanoseconds> folder_time_granularity;
    // Whether the kernel is asked which folders changed.
    RecordingsMemory::Watching folder_watching;
};

class Scanner {
  public:
    // Reads QUORVELLA_STABLE_SECS, QUORVELLA_SCAN_SECS and QUORVELLA_DRY_RUN,
    // restores the hand queue and the rows of the last finished recordings.
    Scanner(std::shared_ptr<Ctx> ctx, ScannerHooks hooks);

    // One pass over the watch folder, the hand queue and the retry requests.
    void scan();

    std::uint64_t scan_interval_ms() const;
    const RetryTablePtr& retry_table() const { return retry_table_; }
    const CurrentUploadPtr& current_upload() const { return current_upload_; }

  private:
    struct SeenSize {
        std::uint64_t size = 0;
        std::uint64_t first_seen_ms = 0;
    };

    std::uint64_t since_of(const std::string& folder_text);
    // Nothing when the watch folder cannot be listed.
    const RecordingsMemory::KeptListing* list_recordings(const std::filesystem::path& folder);
    void note_unconverted(const std::vector<const UnconvertedRecording*>& unconverted);
    void take_retry_requests();
    void look_at_hand_queue(std::vector<Candidate>& candidates);
    void look_at_recordings(const std::vector<RecordingsMemory::Kept>& recordings,
                            std::uint64_t since, std::vector<Candidate>& candidates);
    void start_one(const std::vector<Candidate>& candidates);
    void probe_when_offline();

    std::shared_ptr<Ctx> ctx_;
    ScannerHooks hooks_;
    std::uint64_t stable_secs_;
    std::uint64_t scan_secs_;
    bool dry_run_;
    std::map<std::string, SeenSize> seen_;
    RecordingsMemory folders_;
    std::uint64_t last_probe_ms_;
    bool not_found_logged_ = false;
    RetryTablePtr retry_table_;
    RefusalsPtr refusals_;
    SharedFlag busy_;
    SharedFlag probe_running_;
    CurrentUploadPtr current_upload_;
};

// The scanner task: scans, then sleeps the scan interval, for ever.
[[noreturn]] void watch_folder(std::shared_ptr<Ctx> ctx, PipelineStep pipeline);

// One recording: runs the pipeline, then frees the slot. recording_busy is
// cleared before the slot (busy), so a recording started next cannot have its
// flag cleared by this one; guards clear both even when the pipeline throws.
void recording_task(const std::shared_ptr<Ctx>& ctx, const Candidate& candidate, bool dry_run,
                    const RetryTablePtr& retry_table, const RefusalsPtr& refusals,
                    const CurrentUploadPtr& current_upload, const SharedFlag& busy,
                    const PipelineStep& pipeline);

// The row that stands for a finished recording at start; none without a title.
std::optional<UploadRow> finished_status_words(const std::string& key, const Done& done);

// Row of a ready file while uploads are paused; keeps a "Paused at …" note.
void mark_upload_paused(Ctx& ctx, const std::string& key, const std::string& name);

// Row of a ready file that waits for the recording that runs.
void mark_upload_queued(Ctx& ctx, const std::filesystem::path& path, const std::string& name,
                        CurrentUpload& current_upload);

}  // namespace qv

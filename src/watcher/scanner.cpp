#include "watcher/scanner.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/tasks.h"
#include "base/text.h"
#include "context/ctx.h"
#include "records/records.h"
#include "watcher/clear_on_exit.h"
#include "watcher/pipeline.h"
#include "zoom/recording_title.h"
#include "zoom/upload_key.h"

namespace qv {
namespace {

// A task that cannot start fails the pass: the scanner frees its slot on the
// throw and the next pass tries again.
void start_or_throw(std::string name, std::function<void()> work) {
    const Result<void> started = spawn_task(std::move(name), std::move(work));
    if (!started) {
        throw std::runtime_error(started.error());
    }
}

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kLostAccess[] = "Quorvella lost access to your Zoom folder";
constexpr char kWaitingForZoom[] = "Waiting for Zoom to finish the file";
// Ten minutes up to seven days, both ends included: a younger unconverted recording is not listed
// yet, an older one no longer.
constexpr seconds kConvertingFrom{600};
constexpr seconds kConvertingUntil{604'800};

// Clamps instead of wrapping, so a huge configured number of seconds stays a very long time rather
// than becoming a short one; 60 gives 60000.
std::uint64_t saturating_ms(std::uint64_t secs) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return secs > max / 1000 ? max : secs * 1000;
}

// The limit here is the signed 64-bit maximum, since nanoseconds count in a signed type; it is
// reached at about 292 years.
nanoseconds saturating_ns(std::uint64_t secs) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return nanoseconds(secs > max / 1'000'000'000
                           ? static_cast<std::int64_t>(max)
                           : static_cast<std::int64_t>(secs) * 1'000'000'000);
}

WallTime wall_now() {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::milliseconds(process_clock().wall_ms())));
}

// Time since `then`; none for a time in the future.
nanoseconds age_of(WallTime then, WallTime now) {
    return now > then ? std::chrono::duration_cast<nanoseconds>(now - then) : nanoseconds(0);
}

// "Lecture" for ".../Lecture.mp4"; "Lesson" for a path without a file name.
std::string hand_file_name(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return "Lesson";
    }
    return path_text(path.stem());
}

// Drops the file from the live queue and from the saved list, or the next start would restore it.
// The first guard ends before the state is locked, so the two locks are never held together here.
// Every equal entry goes, so a file queued twice is forgotten at once.
void forget_hand_file(Ctx& ctx, const fs::path& path, const std::string& key) {
    {
        auto queue = ctx.manual_queue.lock();
        queue->erase(std::remove(queue->begin(), queue->end(), path), queue->end());
    }
    auto state = ctx.state.lock();
    state->manual.erase(std::remove(state->manual.begin(), state->manual.end(), key),
                        state->manual.end());
    state.save();
}

bool is_done(Ctx& ctx, const std::string& key) {
    return ctx.state.lock()->done.contains(key);
}

}  // namespace

std::optional<UploadRow> finished_status_words(const std::string& key, const Done& done) {
    if (!done.title) {
        return std::nullopt;
    }
    // The stored note alone decides the state; for the free limit it is then replaced by a
    // sentence for the user.
    const UploadState state = finished_outcome(done.note);
    std::string note = done.note;
    if (state == UploadState::Limit) {
        note =
            "No lesson made \u2014 this account has used its free lessons; see your account on " +
            std::string(SERVICE_HOST);
    }
    return UploadRow{key, *done.title, state, 100, note, done.at, std::nullopt, std::nullopt};
}

// Keeps an existing "Paused at" note because this runs on every pass while uploads are paused, and
// a plain "Paused" would overwrite it. The note is copied out so that it outlives the guard on the
// rows.
void mark_upload_paused(Ctx& ctx, const std::string& key, const std::string& name) {
    std::string note = "Paused";
    {
        auto ui = ctx.ui.lock();
        const auto row = ui->uploads.find(key);
        if (row != ui->uploads.end() && row->second.state == UploadState::Paused &&
            row->second.note.size() > 8 && row->second.note.starts_with("Paused at")) {
            note = row->second.note;
        }
    }
    set_upload_row(ctx, key, name, UploadState::Paused, upload_row_flag(ctx, key), note);
}

void mark_upload_queued(Ctx& ctx, const fs::path& path, const std::string& name,
                        CurrentUpload& current_upload) {
    const std::string key = upload_key(path);
    // A copy, so the lock is not held while the row is written. Nothing is marked when the slot
    // has just been emptied, nor when the file is itself the running one, whose row would
    // otherwise turn from its progress to queued.
    const std::optional<RunningRecording> running = *current_upload.lock();
    if (!running || running->key == key) {
        return;
    }
    const std::string note = "Waits for \u201c" + running->name + "\u201d to finish";
    {
        auto ui = ctx.ui.lock();
        const auto row = ui->uploads.find(key);
        // The same note on a queued row means nothing changed since the last pass, so the row is
        // left alone.
        if (row != ui->uploads.end() && row->second.state == UploadState::Queued &&
            row->second.note == note) {
            return;
        }
    }
    set_upload_row(ctx, key, name, UploadState::Queued, upload_row_flag(ctx, key), note);
}

void recording_task(const std::shared_ptr<Ctx>& ctx, const Candidate& candidate, bool dry_run,
                    const RetryTablePtr& retry_table, const RefusalsPtr& refusals,
                    const CurrentUploadPtr& current_upload, const SharedFlag& busy,
                    const PipelineStep& pipeline) {
    // Destroyed in reverse: the running recording is forgotten, then
    // recording_busy is cleared, and only then is the slot free for the next.
    const ClearOnExit free_slot(*busy);
    const ClearOnExit not_running(ctx->recording_busy);
    struct ForgetRunning {
        CurrentUpload& current;
        ~ForgetRunning() { current.lock()->reset(); }
    } const forget{*current_upload};
    pipeline(ctx, candidate, candidate.name, dry_run, retry_table, refusals);
}

Scanner::Scanner(std::shared_ptr<Ctx> ctx, ScannerHooks hooks)
    : ctx_(std::move(ctx)),
      hooks_(std::move(hooks)),
      stable_secs_(env_u64("QUORVELLA_STABLE_SECS", 60)),
      scan_secs_(env_u64("QUORVELLA_SCAN_SECS", 10)),
      dry_run_(env_flag("QUORVELLA_DRY_RUN")),
      folders_(hooks_.folder_time_granularity, hooks_.folder_watching),
      last_probe_ms_(process_clock().mono_ms()),
      retry_table_(std::make_shared<RetryTable>()),
      refusals_(std::make_shared<Refusals>()),
      busy_(std::make_shared<std::atomic<bool>>(false)),
      probe_running_(std::make_shared<std::atomic<bool>>(false)),
      current_upload_(std::make_shared<CurrentUpload>()) {
    if (!hooks_.start_task) {
        hooks_.start_task = start_or_throw;
    }
    const std::vector<std::string> manual = ctx_->state.lock()->manual;
    if (!manual.empty()) {
        log(*ctx_, "restoring " + std::to_string(manual.size()) + " queued file(s)");
        auto queue = ctx_->manual_queue.lock();
        for (const std::string& text : manual) {
            queue->push_back(path_of_key(text));
        }
    }
    std::vector<UploadRow> rows;
    {
        auto state = ctx_->state.lock();
        for (const auto& [key, done] : state->done) {
            if (auto row = finished_status_words(key, done)) {
                rows.push_back(std::move(*row));
            }
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UploadRow& a, const UploadRow& b) { return a.at > b.at; });
    if (rows.size() > RESTORED_ROWS) {
        rows.resize(RESTORED_ROWS);
    }
    auto ui = ctx_->ui.lock();
    for (UploadRow& row : rows) {
        ui->uploads[row.key] = std::move(row);
    }
}

std::uint64_t Scanner::scan_interval_ms() const {
    // An interval of 0 would spin; one second is the shortest.
    return saturating_ms(std::max<std::uint64_t>(scan_secs_, 1));
}

// The order matters. Retry requests are taken before the files are looked at, so a released file
// can start in this same pass. A folder that cannot be listed yields a null listing: its
// converting rows are cleared and its recordings skipped, while the hand queue is still served.
void Scanner::scan() {
    const fs::path folder = effective_watch_dir(*ctx_);
    const std::uint64_t since = since_of(path_text(folder));
    const RecordingsMemory::KeptListing* listing = list_recordings(folder);
    note_unconverted(listing ? listing->unconverted : std::vector<const UnconvertedRecording*>{});
    take_retry_requests();
    std::vector<Candidate> candidates;
    look_at_hand_queue(candidates);
    if (listing != nullptr) {
        look_at_recordings(listing->recordings, since, candidates);
    }
    start_one(candidates);
    probe_when_offline();
}

// The first sight of a folder path fixes its starting time, even if the folder does not exist yet,
// and recordings modified before it are ignored. The time is saved per path, so switching back to
// an earlier folder finds its old time and picks up what arrived meanwhile.
std::uint64_t Scanner::since_of(const std::string& folder_text) {
    {
        auto state = ctx_->state.lock();
        if (const auto found = state->since.find(folder_text); found != state->since.end()) {
            return found->second;
        }
    }
    const std::uint64_t now = unix_now_secs();
    {
        auto state = ctx_->state.lock();
        state->since[folder_text] = now;
        state.save();
    }
    log(*ctx_, "watching " + folder_text + " for recordings finished after now");
    return now;
}

const RecordingsMemory::KeptListing* Scanner::list_recordings(const fs::path& folder) {
    // A done recording's files need no second look while its folder is unchanged.
    const RecordingsMemory::KeptListing& listing =
        folders_.scan_kept(folder, [this](const std::string& key) { return is_done(*ctx_, key); });
    if (auto note = folders_.take_note()) {
        log(*ctx_, *note);
    }
    std::optional<std::string> access;
    // Other failures leave this empty, so the error shown to the user stands for denied access
    // alone and clears itself once the folder fails differently or can be read.
    if (listing.failure == FolderFailure::PermissionDenied) {
        access = kLostAccess;
    }
    bool changed = false;
    {
        auto ui = ctx_->ui.lock();
        changed = ui->folder_error != access;
    }
    if (changed) {
        log(*ctx_, "folder access: " + access.value_or("ok"));
        ctx_->ui.lock()->folder_error = access;
    }
    if (listing.failure == FolderFailure::NotFound) {
        // Logged once per absence; any pass with another outcome rearms it.
        if (!not_found_logged_) {
            log(*ctx_, path_text(folder) + " does not exist yet; waiting");
            not_found_logged_ = true;
        }
    } else {
        not_found_logged_ = false;
    }
    if (listing.failure) {
        return nullptr;
    }
    return &listing;
}

// The whole list is replaced on each pass, so a recording leaves it once it is converted or too
// old. A modification time in the future counts as age zero and is not listed.
void Scanner::note_unconverted(const std::vector<const UnconvertedRecording*>& unconverted) {
    const WallTime now = wall_now();
    std::vector<ConvertingRow> rows;
    for (const UnconvertedRecording* kept : unconverted) {
        const UnconvertedRecording& recording = *kept;
        const nanoseconds age = age_of(recording.modified, now);
        if (age >= kConvertingFrom && age <= kConvertingUntil) {
            rows.push_back(
                ConvertingRow{recording_title(recording.folder), path_text(recording.marker)});
        }
    }
    ctx_->ui.lock()->converting = std::move(rows);
}

void Scanner::take_retry_requests() {
    auto requests = ctx_->retry_now.lock();
    std::set<std::string> taken;
    // Swapping empties the shared set, so each request is acted on once. The guard lasts to the
    // end of the method, so a request made meanwhile waits for the next pass.
    taken.swap(*requests);
    for (const std::string& text : taken) {
        if (text == "*") {
            // A new sign-in: every upload that the service kept refusing.
            std::vector<std::string> keys;
            {
                // The keys are collected first so that the lock on the rows is released before the
                // retry table is locked.
                auto ui = ctx_->ui.lock();
                for (const auto& [key, row] : ui->uploads) {
                    if (row.state == UploadState::Account) {
                        keys.push_back(key);
                    }
                }
            }
            auto entries = retry_table_->lock();
            for (const std::string& key : keys) {
                entries->erase(key);
            }
        } else {
            // Erasing the entry removes both the wait and the attempt count, so the next failure
            // starts the backoff from its shortest step.
            retry_table_->lock()->erase(text);
        }
    }
}

void Scanner::look_at_hand_queue(std::vector<Candidate>& candidates) {
    // Works on a copy because forget_hand_file locks and shortens the real queue inside the loop.
    const std::vector<fs::path> queue = *ctx_->manual_queue.lock();
    for (const fs::path& path : queue) {
        const std::string key = upload_key(path);
        const auto status = file_status(path);
        // A file that is finished or whose status cannot be read leaves the queue without a new
        // row.
        if (is_done(*ctx_, key) || !status) {
            forget_hand_file(*ctx_, path, key);
            continue;
        }
        const std::string name = hand_file_name(path);
        if (!status->regular) {
            refuse_not_regular(*ctx_, key, name, path_text(path));
            forget_hand_file(*ctx_, path, key);
            continue;
        }
        // Paused files and files whose retry is not due stay in the queue, so a later pass takes
        // them up.
        if (ctx_->paused_flag->load()) {
            mark_upload_paused(*ctx_, key, name);
        } else if (!retry_not_due(*retry_table_, key)) {
            // The path serves as both folder and file. start_one builds the upload key from the
            // folder field, so it gets the same key as this method.
            candidates.push_back(Candidate{path, path, status->modified, status->size, name});
        }
    }
}

void Scanner::look_at_recordings(const std::vector<RecordingsMemory::Kept>& recordings,
                                 std::uint64_t since, std::vector<Candidate>& candidates) {
    // Two clocks: the monotonic one measures how long a size has held, so clock changes do not
    // disturb it; the wall clock is needed to compare with file times.
    const std::uint64_t mono_now = process_clock().mono_ms();
    const WallTime now = wall_now();
    const std::uint64_t stable_ms = saturating_ms(stable_secs_);
    const nanoseconds stable_age = saturating_ns(stable_secs_);
    for (const RecordingsMemory::Kept& kept : recordings) {
        const ZoomRecording& recording = *kept.recording;
        const std::string& key = *kept.key;
        // The cheap test first: most folders of a full watch folder are old.
        if (unix_secs(recording.modified) < since || is_done(*ctx_, key)) {
            continue;
        }
        const std::string title = recording_title(recording.folder);
        // Keeps the first sighting if there is one. The map lives in memory, so after a restart
        // even an old file must hold its size for the full time again.
        SeenSize& seen = seen_.try_emplace(key, SeenSize{recording.size, mono_now}).first->second;
        const std::uint64_t held =
            mono_now >= seen.first_seen_ms ? mono_now - seen.first_seen_ms : 0;
        // With 60 stable seconds, a file first seen at 10000 ms is ready at 70000 ms at the
        // earliest, provided its size held and it was last modified at least 60 seconds ago. A
        // size change seen at 40000 ms moves that to 100000 ms.
        const bool finished = seen.size == recording.size && held >= stable_ms &&
                              age_of(recording.modified, now) >= stable_age;
        if (finished) {
            if (ctx_->paused_flag->load()) {
                mark_upload_paused(*ctx_, key, title);
            } else if (!retry_not_due(*retry_table_, key)) {
                candidates.push_back(Candidate{recording.folder, recording.file, recording.modified,
                                               recording.size, title});
            }
            continue;
        }
        // A new size restarts the wait from this pass.
        if (seen.size != recording.size) {
            seen = SeenSize{recording.size, mono_now};
        }
        set_upload_row(*ctx_, key, title, UploadState::Waiting, 0, kWaitingForZoom);
    }
}

void Scanner::start_one(const std::vector<Candidate>& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& candidate = candidates[i];
        // The first candidate alone may take the slot. The exchange is skipped for the others, so
        // with A, B and C and a free slot, A starts and B and C are marked as waiting. The running
        // recording is noted before the task starts, so their rows can name it.
        if (i == 0 && !busy_->exchange(true)) {
            *current_upload_->lock() =
                RunningRecording{upload_key(candidate.folder), candidate.name};
            try {
                // Captures copies and shared pointers, never the scanner itself, so the task does
                // not depend on the scanner's lifetime.
                hooks_.start_task("recording", [ctx = ctx_, candidate, dry_run = dry_run_,
                                                retry_table = retry_table_, refusals = refusals_,
                                                current = current_upload_, busy = busy_,
                                                pipeline = hooks_.pipeline] {
                    recording_task(ctx, candidate, dry_run, retry_table, refusals, current, busy,
                                   pipeline);
                });
            } catch (...) {
                // No task, so nobody else would free the slot.
                current_upload_->lock()->reset();
                busy_->store(false);
                throw;
            }
            continue;
        }
        mark_upload_queued(*ctx_, candidate.folder, candidate.name, *current_upload_);
    }
}

void Scanner::probe_when_offline() {
    std::vector<std::string> offline;
    {
        auto ui = ctx_->ui.lock();
        for (const auto& [key, row] : ui->uploads) {
            if (row.state == UploadState::Offline) {
                offline.push_back(key);
            }
        }
    }
    // The exchange must stay last in this test: earlier, it would set the flag on a pass that then
    // returns without starting a task, and no probe could start again. From a probe at 100000 ms,
    // 129999 ms is still too early and 130000 ms is due.
    const std::uint64_t now = process_clock().mono_ms();
    if (offline.empty() || (now - last_probe_ms_) / 1000 < PROBE_INTERVAL_SECS ||
        probe_running_->exchange(true)) {
        return;
    }
    last_probe_ms_ = now;
    try {
        hooks_.start_task("connectivity",
                          [keys = std::move(offline), ctx = ctx_, retry_table = retry_table_,
                           probe = probe_running_, check = hooks_.online_check] {
                              wait_until_online(keys, ctx, retry_table, probe, check);
                          });
    } catch (...) {
        // The task that was handed the flag never started, so it is cleared here. last_probe_ms_
        // keeps its new value, so a failed start also waits out the interval.
        probe_running_->store(false);
        throw;
    }
}

void watch_folder(std::shared_ptr<Ctx> ctx, PipelineStep pipeline) {
    Scanner scanner(std::move(ctx), ScannerHooks{std::move(pipeline), start_or_throw});
    for (;;) {
        // One failed pass (a file system error thrown, say) must not end the scanner.
        run_guarded("watch folder scan", [&scanner] { scanner.scan(); });
        process_clock().sleep_ms(scanner.scan_interval_ms());
    }
}

}  // namespace qv

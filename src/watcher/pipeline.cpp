/*
 * Carries one recording from the first file check to a saved result. run() leaves early for files
 * that are unfit, too short or held, then tries local making if an engine is found, and falls back
 * to the upload when that cannot make the lesson. Success on either way ends in finished(), while
 * errors from either go through failed(), which picks the follow-up by the kind of error. The
 * methods share the recording's key: state records, retry entries, refusal counts and UI rows are
 * filed under it.
 */
#include "watcher/pipeline.h"

#include <cmath>

#include "api/requests.h"
#include "api/session.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/platform_words.h"
#include "base/text.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "local/find_engine.h"
#include "local/job_folder.h"
#include "records/records.h"
#include "upload/upload_metadata.h"
#include "upload/upload_session.h"
#include "watcher/debug_form.h"
#include "watcher/upload_failure.h"
#include "watcher/upload_progress.h"
#include "zoom/file_status.h"
#include "zoom/mp4.h"
#include "zoom/upload_key.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Kind = ApiError::Kind;

constexpr std::chrono::milliseconds kDropJobLimit{30'000};
// Refusals after a fresh token before the recording waits for the teacher.
constexpr std::uint32_t kRefusalsBeforeParking = 2;

std::string quoted(const std::string& title) {
    return "\u201c" + title + "\u201d";
}

// The cast drops the decimals std::to_string would print: 5.0 gives "5", not "5.000000". The row
// text in skip_short spells the number out itself and has to change together with
// MIN_RECORDING_SECS.
std::string threshold_text() {
    return std::to_string(static_cast<int>(MIN_RECORDING_SECS));
}

// Lives for one run() call. It keeps references to the caller's arguments, so it must not outlive
// them; the key, the path text and the dry-run flag are its own copies.
class RecordingRun {
  public:
    RecordingRun(const LocalMaking& local, const std::shared_ptr<Ctx>& ctx,
                 const Candidate& candidate, const std::string& name, bool dry_run,
                 const RetryTablePtr& retry_table, const RefusalsPtr& refusals)
        : local_(local),
          ctx_(ctx),
          candidate_(candidate),
          title_(name),
          dry_run_(dry_run),
          retry_table_(retry_table),
          refusals_(refusals),
          key_(upload_key(candidate.folder)),
          path_(path_text(candidate.file)) {}

    void run() {
        // Comes before mp4_duration reads the file, since opening a FIFO could block. A status
        // that could not be read does not stop the run here.
        if (const auto status = file_status(candidate_.file); status && !status->regular) {
            refuse_not_regular(*ctx_, key_, title_, path_);
            return;
        }
        const std::optional<double> duration = mp4_duration(candidate_.file);
        // Set before the first branch that needs it: skip_short and hold log its duration, and the
        // upload is started with it.
        file_ = UploadFile{candidate_.file, title_, duration, candidate_.size};
        // An unknown duration is not treated as short: 4.9 is skipped, while 5.0 and a missing
        // value go on.
        if (duration && *duration < MIN_RECORDING_SECS) {
            skip_short();
            return;
        }
        if (dry_run_ || !is_signed_in(*ctx_)) {
            hold();
            return;
        }
        ApiResult<Session> session = fresh_session(*ctx_);
        if (!session) {
            if (session.error().kind == Kind::NoNetwork ||
                session.error().kind == Kind::ServerTrouble) {
                report(failure_kind_of(session.error()));
            }
            return;  // signed out: the session's own drop told the user
        }

        // Set only past the checks above, so skipped, held and signed-out recordings never set it.
        // This class does not clear the flag.
        ctx_->recording_busy.store(true);
        log(*ctx_, "uploading " + path_ + " as " + quoted(log_excerpt(title_)) + " (" +
                       std::to_string(candidate_.size) + " bytes)");
        report_status(*ctx_, uploading_status(title_, 0));
        set_upload_row(*ctx_, key_, title_, UploadState::Uploading, 0, "Uploading");
        auto reporter =
            std::make_shared<UploadProgressReporter>(ctx_, key_, title_, candidate_.size);

        // Made and Interrupted both return, so the same attempt never uploads as well. Only
        // CannotMake goes on to the upload, and only after the local job is dropped.
        if (local_.find_engine(*ctx_)) {
            LocalResult made =
                local_.make(*ctx_, key_, candidate_.folder, candidate_.file, title_, duration);
            if (const auto* done = std::get_if<LocalResult::Made>(&made.outcome)) {
                finished(done->recording_id, "made on this computer (job " + done->job_id + ")",
                         platform_words("Made on this Mac \u2014 your lesson is ready"),
                         platform_words(quoted(title_) + " is ready \u2014 made on this Mac"));
                return;
            }
            if (const auto* stopped = std::get_if<LocalResult::Interrupted>(&made.outcome)) {
                failed(stopped->recording_id, stopped->error);
                return;
            }
            drop_local_job(std::get<LocalResult::CannotMake>(made.outcome).text);
        }

        const UploadOutcome outcome =
            start_or_resume_upload(*ctx_, key_, file_, UploadProgressReporter::callback(reporter));
        if (!outcome.ok()) {
            failed(outcome.recording_id, *outcome.error);
            return;
        }
        log(*ctx_, "uploaded; recording " + *outcome.recording_id + "; lesson queued");
        finished(outcome.recording_id, "lesson queued", "Uploaded \u2014 making your lesson",
                 quoted(title_) + " uploaded \u2014 we'll tell you when the lesson is ready");
    }

  private:
    // Writes a Done record without a recording id, since nothing was sent, and touches neither the
    // retry table nor the refusal counts.
    void skip_short() {
        log(*ctx_, "skipped " + path_ + " (" + debug_number(file_.duration_s) +
                       " s, shorter than " + threshold_text() + " s)");
        save_done(std::nullopt, "skipped: shorter than " + threshold_text() + " seconds");
        set_upload_row(*ctx_, key_, title_, UploadState::Skipped, 0,
                       "Shorter than 5 seconds \u2014 not uploaded");
    }

    // Says once per hold what would be sent, and sends nothing.
    void hold() {
        {
            // The row itself is the memory of the hold: the Signin state set at the end makes the
            // next run return here, and once the row has another state the texts are logged again.
            auto ui = ctx_->ui.lock();
            const auto row = ui->uploads.find(key_);
            if (row != ui->uploads.end() && row->second.state == UploadState::Signin) {
                return;
            }
        }
        std::optional<double> rounded;
        if (file_.duration_s) {
            rounded = std::round(*file_.duration_s);
        }
        // Whole decimal megabytes, rounded down, and whole seconds: 2,999,999 bytes and 125.6 s
        // read as "2 MB, Some(126.0) s".
        log(*ctx_, "finished recording: " + path_ + " (" +
                       std::to_string(candidate_.size / 1'000'000) + " MB, " +
                       debug_number(rounded) + " s)");
        log(*ctx_, "DRY RUN POST " + api_base() + "/api/recordings " +
                       compact_json(upload_metadata(file_)));
        log(*ctx_, "DRY RUN PUT <presigned uploads.screen.url> " + std::to_string(candidate_.size) +
                       " bytes from " + path_);
        log(*ctx_,
            "DRY RUN POST " + api_base() + "/api/jobs " + compact_json(job_body("<recording_id>")));
        report_status(*ctx_, "Found " + quoted(title_) + " \u2014 sign in to upload it");
        set_upload_row(*ctx_, key_, title_, UploadState::Signin, 0, "Sign in to upload");
    }

    void report(const UploadFailure& failure) {
        report_upload_failure(*ctx_, key_, title_, *retry_table_, failure);
    }

    // Replaces any earlier Done record of the key and saves under the same lock. Unlike
    // finished(), it leaves the manual entries in place.
    void save_done(const std::optional<std::string>& recording_id, const std::string& note) {
        auto state = ctx_->state.lock();
        state->done[key_] = Done{title_, recording_id, unix_now_secs(), note};
        state.save();
    }

    // The made-here and the uploaded success.
    void finished(const std::optional<std::string>& recording_id, const std::string& done_note,
                  const std::string& row_note, const std::string& status) {
        {
            // The Done record and the removal of the manual entries go into one save, so the saved
            // state cannot show the recording both done and still listed by hand.
            auto state = ctx_->state.lock();
            state->done[key_] = Done{title_, recording_id, unix_now_secs(), done_note};
            std::erase(state->manual, key_);
            state->manual_bookmarks.erase(key_);
            state.save();
        }
        {
            auto entries = retry_table_->lock();
            entries->erase(key_);
            entries->erase(offline_key(key_));
        }
        refusals_->lock()->erase(key_);
        set_upload_row(*ctx_, key_, title_, UploadState::Done, 100, row_note);
        report_status(*ctx_, status);
        // Comes last, so whoever wakes finds the record saved and the row set.
        LESSONS_WAKE.notify();
    }

    // Chooses the follow-up by error kind. The first three kinds have a handler of their own and
    // return; Other adds a log line with the error text, then it and the two connection kinds go
    // on to the report at the end.
    void failed(const std::optional<std::string>& recording_id, const ApiError& error) {
        switch (error.kind) {
            case Kind::SignedOut:
                refused();
                return;
            case Kind::FreeLimit:
                free_limit(recording_id, error.text);
                return;
            case Kind::Paused:
                paused();
                return;
            case Kind::Other:
                log(*ctx_,
                    "upload failed (recording " + debug_text(recording_id) + "): " + error.text);
                break;
            case Kind::NoNetwork:
            case Kind::ServerTrouble:
                break;
        }
        report(failure_kind_of(error));
    }

    // The service refused the token: once more with a fresh one, then the
    // recording waits for the teacher.
    void refused() {
        // Has to be set before fresh_session, so that the call renews the token instead of handing
        // back the one just refused.
        ctx_->force_refresh.store(true);
        ApiResult<Session> session = fresh_session(*ctx_);
        if (!session) {
            const Kind kind = session.error().kind;
            if (kind == Kind::NoNetwork || kind == Kind::ServerTrouble) {
                report(failure_kind_of(session.error()));
                return;
            }
            // Any other error kind falls through and counts as a refusal, as a successful refresh
            // does.
            if (kind == Kind::SignedOut) {
                return;  // the refresh was refused and the session dropped
            }
        }
        std::uint32_t count = 0;
        {
            // A key not yet counted starts at zero, so the first refusal gives 1 and reports
            // Checking; the second gives 2, reaches the limit and reports Account. The inner block
            // frees the lock, which the erase below takes again.
            auto counts = refusals_->lock();
            count = ++(*counts)[key_];
        }
        UploadFailure failure{UploadFailure::Kind::Checking, 0};
        if (count >= kRefusalsBeforeParking) {
            log(*ctx_, key_ +
                           ": API keeps refusing this upload after a fresh sign-in token; "
                           "waiting for the teacher");
            refusals_->lock()->erase(key_);
            failure.kind = UploadFailure::Kind::Account;
        }
        report(failure);
    }

    // The recording is stored and only the lesson is missing, so this closes it with a Done record
    // and a row at 100 rather than asking for a retry.
    void free_limit(const std::optional<std::string>& recording_id, const std::string& text) {
        log(*ctx_, "uploaded " + debug_text(recording_id) + ", lesson not started: " + text);
        save_done(recording_id, "free limit: " + text);
        set_upload_row(*ctx_, key_, title_, UploadState::Limit, 100,
                       "No lesson made \u2014 this account has used its free lessons; see your "
                       "account on " +
                           std::string(SERVICE_HOST));
        report_status(*ctx_,
                      quoted(title_) + " uploaded \u2014 this account has used its free lessons");
    }

    void paused() {
        bool resumable = false;
        {
            auto state = ctx_->state.lock();
            const auto found = state->inflight.find(key_);
            // An upload URL in the saved record is what makes the attempt resumable. With it, a
            // row at 40 stays at 40 and the note says so; without it the row goes back to 0.
            resumable = found != state->inflight.end() && found->second.tus_url.has_value();
        }
        if (resumable) {
            log(*ctx_, "upload paused; it continues from here on resume");
            set_upload_paused(*ctx_, key_, title_,
                              "Paused at " + std::to_string(upload_row_flag(*ctx_, key_)) +
                                  "% \u2014 continues where it stopped");
        } else {
            log(*ctx_, "upload paused; it restarts on resume");
            set_upload_row(*ctx_, key_, title_, UploadState::Paused, 0,
                           "Paused \u2014 starts again when you resume");
        }
        status_notice(*ctx_);
    }

    // The lesson cannot be made here: forget the job the service holds for
    // it, so the service makes the lesson from the upload instead.
    void drop_local_job(const std::string& why) {
        log(*ctx_, key_ + ": can't make it on this computer (" + why +
                       "); uploading for the server to make");
        // Copied out before the erase below, because the job id and folder are still needed
        // afterwards.
        std::optional<LocalJob> job;
        {
            auto state = ctx_->state.lock();
            if (const auto found = state->local.find(key_); found != state->local.end()) {
                job = found->second;
            }
        }
        {
            // Saved before the service is asked, so a failed delete or a crash cannot leave a
            // record of a job already given up.
            auto state = ctx_->state.lock();
            state->local.erase(key_);
            state.save();
        }
        if (job) {
            delete_service_job(job->job_id);
            // Nothing of it is of use any more; a folder that is not one of
            // ours is left as it is.
            remove_dropped_job_folder(ctx_->data_dir, job->jobdir);
        }
        set_upload_row(*ctx_, key_, title_, UploadState::Uploading, 0, "Uploading");
    }

    void delete_service_job(const std::string& job_id) {
        const std::string failure = key_ + ": couldn't drop local job " + job_id + " (";
        // Asked for again rather than passed on from run(), because local making may have
        // outlasted the earlier token.
        ApiResult<Session> session = fresh_session(*ctx_);
        if (!session) {
            log(*ctx_, failure + session.error().to_string() + ")");
            return;
        }
        const ApiResult<void> dropped =
            api_delete(session->access_token, "/api/lessons/local/" + percent_encode(job_id),
                       "local job", kDropJobLimit);
        if (dropped) {
            log(*ctx_, key_ + ": dropped local job " + job_id);
        } else {
            log(*ctx_, failure + dropped.error().to_string() + ")");
        }
    }

    const LocalMaking& local_;
    const std::shared_ptr<Ctx>& ctx_;
    const Candidate& candidate_;
    const std::string& title_;
    const bool dry_run_;
    const RetryTablePtr& retry_table_;
    const RefusalsPtr& refusals_;
    const std::string key_;
    const std::string path_;
    UploadFile file_;
};

}  // namespace

LocalMaking built_in_local_making() {
    return LocalMaking{find_engine, make_locally};
}

void handle_recording(const std::shared_ptr<Ctx>& ctx, const Candidate& candidate,
                      const std::string& name, bool dry_run, const RetryTablePtr& retry_table,
                      const RefusalsPtr& refusals) {
    // Built once, on the first call, and kept until the program ends, so the reference each
    // RecordingRun holds stays valid.
    static const LocalMaking built_in = built_in_local_making();
    run_pipeline(built_in, ctx, candidate, name, dry_run, retry_table, refusals);
}

void run_pipeline(const LocalMaking& local, const std::shared_ptr<Ctx>& ctx,
                  const Candidate& candidate, const std::string& name, bool dry_run,
                  const RetryTablePtr& retry_table, const RefusalsPtr& refusals) {
    RecordingRun(local, ctx, candidate, name, dry_run, retry_table, refusals).run();
}

void refuse_not_regular(Ctx& ctx, const std::string& key, const std::string& title,
                        const std::string& path) {
    log(ctx, "not a regular file, not uploaded: " + path);
    set_upload_row(ctx, key, title, UploadState::Skipped, 0,
                   "Not a regular file \u2014 not uploaded");
}

void set_upload_paused(Ctx& ctx, const std::string& key, const std::string& title,
                       const std::string& note) {
    // The percentage is read before the row is rewritten: a row at 40 is paused at 40.
    set_upload_row(ctx, key, title, UploadState::Paused, upload_row_flag(ctx, key), note);
}

}  // namespace qv

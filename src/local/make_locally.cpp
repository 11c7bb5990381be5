/*
 * Takes one recording from its source files to a lesson finished on the server, with the video
 * rendered on this computer. make_locally runs a LocalMakingRun, which takes up the job stored
 * under key or starts one, then renders, makes the editor copies, uploads the outputs and reports
 * the finish. The job is recorded after its start, after the render and after each stored output,
 * so a later call can go on from there. Steps that may end the making return a LocalResult to stop
 * and an empty optional to go on.
 */
#include "local/make_locally.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "api/requests.h"
#include "api/session.h"
#include "base/json_doc.h"
#include "base/text.h"
#include "context/ctx.h"
#include "local/editor_copies.h"
#include "local/engine_run.h"
#include "local/find_engine.h"
#include "local/job_files.h"
#include "local/job_folder.h"
#include "upload/presigned_put.h"
#include "upload/tus_transfer.h"
#include "upload/upload_target.h"

namespace qv {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Kind = ApiError::Kind;

// A plan or report above 16 MiB is not read and goes into the finish request as null.
constexpr std::uint64_t kPassedOnFileLimit = 16 * 1024 * 1024;
// Present in a job folder from the render's end until its editor copies have
// run, so that a making stopped in between runs them again.
constexpr const char* kCopiesPendingFile = "quorvella-copies-pending";

LocalResult cannot_make(std::string text) {
    return {LocalResult::CannotMake{std::move(text)}};
}

LocalResult interrupted(const std::optional<std::string>& recording_id, ApiError error) {
    return {LocalResult::Interrupted{recording_id, std::move(error)}};
}

// The status is looked for in the error's text, and callers pass it with a leading space, so "
// 404" is not found inside "1404". Errors of a kind other than Other do not match, whatever their
// text says.
bool names_status(const ApiError& error, std::string_view status) {
    return error.kind == Kind::Other && error.text.find(status) != std::string::npos;
}

bool is_regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // links followed
}

// A size that cannot be read does not count as empty.
bool is_empty_file(const fs::path& path) {
    std::error_code ec;
    return fs::file_size(path, ec) == 0 && !ec;
}

std::optional<std::string> read_bounded(const fs::path& path) {
    return read_job_file(path, kPassedOnFileLimit);
}

// Looks at the entry itself without following links, so only the name's presence matters, not its
// content.
bool copies_pending(const fs::path& jobdir) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(jobdir / kCopiesPendingFile, ec));
}

// The plan only accompanies the finish request: when it is missing, too large or not strict JSON,
// null is sent and the making goes on.
nlohmann::json plan_of(const fs::path& jobdir) {
    const auto text = read_bounded(jobdir / "work" / "plan.json");
    if (!text) {
        return nullptr;
    }
    Result<JsonValue> plan = parse_json_strict(*text);
    return plan ? plan->to_json() : nlohmann::json(nullptr);
}

nlohmann::json report_of(const fs::path& jobdir) {
    const auto text = read_bounded(jobdir / "out" / "report.txt");
    if (!text || !is_valid_utf8(*text)) {
        return nullptr;
    }
    return *text;
}

// JSON has no form for NaN or infinity, so both become null, as a missing value does.
nlohmann::json finite_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return *value;
}

// The state of one making. job_ is a working copy of the entry in ctx_.state, changed here without
// the lock and handed back through record_local_job. key_ and title_ refer to the caller's
// strings, so an object must not outlive the call that made it.
class LocalMakingRun {
  public:
    LocalMakingRun(Ctx& ctx, const std::string& key, const std::string& title,
                   std::optional<double> duration)
        : ctx_(ctx), key_(key), title_(title), duration_(duration) {}

    LocalResult run(const fs::path& folder, const fs::path& file) {
        const auto engine = find_engine(ctx_);
        if (!engine) {
            return cannot_make("no engine in this build");
        }
        ApiResult<Session> session = fresh_session(ctx_);
        if (!session) {
            return interrupted(std::nullopt, session.error());
        }
        // A recorded job goes on in its own folder under its own job id; the server is asked for a
        // new one only when none is recorded.
        if (auto recorded = recorded_job()) {
            job_ = std::move(*recorded);
        } else if (auto started = start_job(*session, folder, file)) {
            return std::move(*started);
        }
        // A stored folder is used as stored, once it is sure to be one of ours.
        if (!removable_job_folder(ctx_.data_dir, job_.jobdir)) {
            return cannot_make("can't make " + job_.jobdir +
                               ": not a job folder of this application");
        }
        const fs::path jobdir(job_.jobdir);
        const fs::path video = output_video(jobdir);
        bool copies_due = copies_pending(jobdir);
        // The rendered flag alone is not enough: if the video has gone from the folder since, it
        // is rendered again. If it is there but empty, the making ends instead.
        if (!job_.rendered || !is_regular_file_at(video)) {
            if (auto stopped = render(*engine, jobdir, video)) {
                return std::move(*stopped);
            }
            // A fresh render needs fresh copies, whatever the marker said when it was read above.
            copies_due = true;
        } else if (is_empty_file(video)) {
            return cannot_make("engine finished with an empty " + path_text(video));
        }
        if (copies_due) {
            // A pause leaves the marker in place, so the next run makes the copies again without
            // rendering. With another outcome the marker goes and the uploads start, using
            // whatever copies were recorded.
            if (make_editor_copies(ctx_, key_, title_, *engine, jobdir) == CopiesRun::Paused) {
                return interrupted(job_.recording_id, ApiError::paused());
            }
            std::error_code ec;
            fs::remove(jobdir / kCopiesPendingFile, ec);
        }
        const nlohmann::json copies = read_editor_copies(jobdir);
        if (auto stopped = upload_outputs(video, copies)) {
            return std::move(*stopped);
        }
        const VideoProbe probe = probe_video(*engine, video, duration_);
        return finish(finish_body(jobdir, probe, job_, copies));
    }

  private:
    // Returns a copy, so the lock is not held through the rendering and the uploads.
    std::optional<LocalJob> recorded_job() {
        auto state = ctx_.state.lock();
        const auto found = state->local.find(key_);
        if (found == state->local.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // A new job and its folder; a result when the making ends here.
    std::optional<LocalResult> start_job(const Session& session, const fs::path& folder,
                                         const fs::path& file) {
        // The server's answer comes before the folder, because the folder's name and owner mark
        // are made from job_id. The job is recorded only when both exist, so a failure up to then
        // leaves no entry in the state.
        ApiResult<ordered_json> answer = api_post(session.access_token, "/api/lessons/local",
                                                  local_job_body(file, title_, duration_));
        if (!answer) {
            if (names_status(answer.error(), " 404")) {
                return cannot_make("server has no /api/lessons/local");
            }
            return interrupted(std::nullopt, answer.error());
        }
        const ordered_json& job = *answer;
        if (!job.is_object() || !job.contains("job_id") || !job["job_id"].is_string()) {
            return cannot_make("no job_id from /api/lessons/local");
        }
        const std::string job_id = job["job_id"].get<std::string>();
        Result<fs::path> jobdir = prepare_job_folder(ctx_, job_id, folder, file, job);
        if (!jobdir) {
            return cannot_make(jobdir.error());
        }
        job_.job_id = job_id;
        if (const auto id = job.find("recording_id"); id != job.end() && id->is_string()) {
            job_.recording_id = id->get<std::string>();
        }
        job_.jobdir = path_text(*jobdir);
        // A missing list is kept as null, and upload_outputs then finds no target for a role and
        // skips it.
        job_.uploads = job.contains("uploads") ? job["uploads"] : ordered_json(nullptr);
        log(ctx_, key_ + ": making on this computer as job " + job_id + " in " + job_.jobdir);
        record_local_job(ctx_, key_, job_);
        return std::nullopt;
    }

    std::optional<LocalResult> render(const fs::path& engine, const fs::path& jobdir,
                                      const fs::path& video) {
        const EngineRun run = run_engine(ctx_, key_, title_, engine, jobdir);
        if (std::holds_alternative<EngineRun::Paused>(run.outcome)) {
            return interrupted(job_.recording_id, ApiError::paused());
        }
        if (const auto* failed = std::get_if<EngineRun::Failed>(&run.outcome)) {
            return cannot_make(failed->text);
        }
        // A run that ended well is still checked for its product: without a regular, non-empty
        // video the job is not marked as rendered.
        if (!is_regular_file_at(video)) {
            return cannot_make("engine finished without " + path_text(video));
        }
        if (is_empty_file(video)) {
            return cannot_make("engine finished with an empty " + path_text(video));
        }
        // Marked before the job counts as rendered, so no stop in between
        // can skip the copies for good.
        (void)write_job_file(jobdir / kCopiesPendingFile, "");
        job_.rendered = true;
        record_local_job(ctx_, key_, job_);
        return std::nullopt;
    }

    // Sends the outputs that have a file, have a target and are not yet in sent. Only a failed
    // video stops the making; another role's failure is logged and the loop goes on. That role
    // stays out of sent, so finish_body reports it as false.
    std::optional<LocalResult> upload_outputs(const fs::path& video, const nlohmann::json& copies) {
        for (const std::string_view role_name : OUTPUT_ROLES) {
            const std::string role(role_name);
            fs::path path = video;
            if (role != "video") {
                const auto member = copies.find(role);
                if (member == copies.end() || !member->is_string()) {
                    continue;
                }
                path = member->get<std::string>();  // as written: our own helper names it
            }
            // Roles stored by an earlier run are not sent again; after a stop between two outputs
            // only the rest is transferred.
            if (std::find(job_.sent.begin(), job_.sent.end(), role) != job_.sent.end()) {
                continue;
            }
            std::error_code ec;
            const fs::file_status status = fs::status(path, ec);
            if (ec || !fs::is_regular_file(status)) {
                continue;
            }
            const std::uint64_t size = fs::file_size(path, ec);
            if (ec) {
                continue;
            }
            if (!job_.uploads.is_object() || !job_.uploads.contains(role) ||
                job_.uploads[role].is_null()) {
                continue;
            }
            const ordered_json target = job_.uploads[role];
            const UploadFile file{path, title_, duration_, size};
            // Only the video moves the upload row and the status line; the other outputs are sent
            // silently.
            const UploadProgress progress = role == "video"
                                                ? local_upload_progress(ctx_, key_, title_, size)
                                                : UploadProgress([](std::uint64_t) {});
            const ApiResult<void> stored = upload_output(role, target, file, progress);
            if (stored) {
                job_.sent.push_back(role);
                // Recorded after each output rather than after the loop, so a stop during the next
                // one does not lose this one.
                record_local_job(ctx_, key_, job_);
            } else if (role == "video") {
                return interrupted(job_.recording_id, stored.error());
            } else {
                log(ctx_,
                    key_ + ": optional " + role + " not uploaded: " + stored.error().to_string());
            }
        }
        return std::nullopt;
    }

    ApiResult<void> upload_output(const std::string& role, const ordered_json& target,
                                  const UploadFile& file, const UploadProgress& progress) {
        // Must finish before the lock below is taken, since send_output takes the same lock to
        // store a new address.
        ApiResult<void> result = send_output(role, target, file, progress);
        // A TUS address stored while sending belongs in the job saved next.
        auto state = ctx_.state.lock();
        // send_output writes a new address only to the state, not to job_. Without this step the
        // next record_local_job would be given a job that lacks it. The map is read after failures
        // too, so an address survives an upload that broke off.
        const auto found = state->local.find(key_);
        job_.tus =
            found == state->local.end() ? std::map<std::string, std::string>{} : found->second.tus;
        return result;
    }

    // Tries the stored TUS address first, then a new TUS upload, and uses a presigned PUT when the
    // target names no TUS endpoint. The session is asked for anew for each output, as the one from
    // the start of the run may be old by now.
    ApiResult<void> send_output(const std::string& role, const ordered_json& target_json,
                                const UploadFile& file, const UploadProgress& progress) {
        ApiResult<Session> session = fresh_session(ctx_);
        if (!session) {
            return session.error();
        }
        if (const auto known = job_.tus.find(role); known != job_.tus.end()) {
            ApiResult<std::optional<std::uint64_t>> offset = tus_head(*session, known->second);
            if (!offset) {
                return offset.error();
            }
            // With an offset the transfer goes on from that byte: 5000000 means that the first
            // 5000000 bytes are not sent again. Without one the stored address is given up and a
            // new upload is created below, while an error from the request is returned and leaves
            // the address as it is.
            if (*offset) {
                return tus_patch_loop(ctx_, known->second, **offset, file, progress);
            }
        }
        const UploadTarget target = read_upload_target(target_json);
        if (target.tus) {
            ApiResult<std::string> url = tus_create(
                *session, target.tus->endpoint, target.tus->bucket, target.key.value_or(""), file);
            if (!url) {
                return url.error();
            }
            {
                // The address is saved before the first byte is sent, so a stop during the
                // transfer can be resumed. The inner block releases the lock before the long
                // transfer starts.
                auto state = ctx_.state.lock();
                if (const auto found = state->local.find(key_); found != state->local.end()) {
                    found->second.tus[role] = *url;
                    state.save();
                }
            }
            return tus_patch_loop(ctx_, *url, 0, file, progress);
        }
        return presigned_put(ctx_, target, file, progress);
    }

    // Reports the finished job, and forgets it only on success or when the free limit is reached.
    // After other errors the record and the folder stay, so a later run comes back here without
    // rendering or sending again what is already in sent.
    LocalResult finish(const nlohmann::json& body) {
        ApiResult<Session> session = fresh_session(ctx_);
        if (!session) {
            return interrupted(job_.recording_id, session.error());
        }
        ApiResult<ordered_json> answer =
            api_post(session->access_token,
                     "/api/lessons/local/" + percent_encode(job_.job_id) + "/finish", body);
        if (!answer) {
            // A 409 is passed on as server trouble, so the caller sees an interruption and not a
            // making that failed for good.
            if (names_status(answer.error(), " 409")) {
                return interrupted(job_.recording_id, ApiError::server_trouble(409));
            }
            if (answer.error().kind == Kind::FreeLimit) {
                // No later attempt can finish it: nothing of the job is kept.
                forget_job();
            }
            return interrupted(job_.recording_id, answer.error());
        }
        log(ctx_, key_ + ": made on this computer and finished as job " + job_.job_id);
        forget_job();
        return {LocalResult::Made{job_.job_id, job_.recording_id}};
    }

    void forget_job() {
        {
            // The entry is erased and saved before the folder is deleted: a stop in between leaves
            // a folder without an entry, not an entry whose folder is gone. The inner block keeps
            // the lock from being held during the deletion.
            auto state = ctx_.state.lock();
            state->local.erase(key_);
            state.save();
        }
        remove_finished_job_folder(ctx_.data_dir, job_.jobdir);
    }

    Ctx& ctx_;
    const std::string& key_;
    const std::string& title_;
    const std::optional<double> duration_;
    LocalJob job_;
};

}  // namespace

LocalResult make_locally(Ctx& ctx, const std::string& key, const fs::path& folder,
                         const fs::path& file, const std::string& title,
                         std::optional<double> duration) {
    return LocalMakingRun(ctx, key, title, duration).run(folder, file);
}

nlohmann::json local_job_body(const fs::path& file, const std::string& title,
                              std::optional<double> duration) {
    nlohmann::json body = nlohmann::json::object();
    body["duration_s"] = finite_or_null(duration);
    body["options"] = {{"layout", "studio"}};
    const fs::path name = file.filename();
    // A name that is not UTF-8 would by default make the JSON library throw when the body is
    // turned into text, so null is sent for it, as for an empty name.
    if (name.empty() || !is_valid_utf8(name.string())) {
        body["source_name"] = nullptr;
    } else {
        body["source_name"] = name.string();
    }
    body["title"] = title;
    return body;
}

// Puts together what the finish request says. Only the size of the video is required from the disk
// here; unreadable parts become 0 or null instead of an error. The proxies flags come from
// job.sent, so they tell what was uploaded and not merely what was made.
nlohmann::json finish_body(const fs::path& jobdir, const VideoProbe& probe, const LocalJob& job,
                           const nlohmann::json& copies) {
    const auto sent = [&job](const char* role) {
        return std::find(job.sent.begin(), job.sent.end(), role) != job.sent.end();
    };
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(output_video(jobdir), ec);
    nlohmann::json proxies = nlohmann::json::object();
    proxies["camera"] = sent("camera");
    proxies["screen"] = sent("screen");
    proxies["strip"] = sent("strip");
    const auto strip_n = copies.find("strip_n");
    // The strip's count is passed on as recorded with the copies, even when the strip itself was
    // not uploaded.
    proxies["strip_n"] = strip_n == copies.end() ? nlohmann::json(nullptr) : *strip_n;
    proxies["wave"] = sent("wave");

    nlohmann::json body = nlohmann::json::object();
    body["bytes"] = ec ? 0 : static_cast<std::uint64_t>(bytes);
    body["duration_s"] = finite_or_null(probe.duration_s);
    body["height"] = probe.height;
    body["plan"] = plan_of(jobdir);
    body["proxies"] = std::move(proxies);
    body["report"] = report_of(jobdir);
    body["width"] = probe.width;
    return body;
}

// The upload takes the job from 92 per cent, where the engine's stages end, up to 99. With size
// 1000, position 500 gives 500 * 8 / 1000 = 4 and so 96; position 1000 gives 8, and 100 is cut to
// 99. The callback keeps a reference to ctx, which must outlive it, but its own copies of key and
// title.
UploadProgress local_upload_progress(Ctx& ctx, const std::string& key, const std::string& title,
                                     std::uint64_t size) {
    // The status line waits for the main thread: it is set only when the
    // percentage changes, not for every chunk.
    auto shown = std::make_shared<std::atomic<int>>(-1);
    return [&ctx, key, title, size, shown](std::uint64_t position) {
        // Past the end counts as the end, so the product cannot overflow.
        const std::uint64_t whole = std::max<std::uint64_t>(size, 1);
        const std::uint64_t at = std::min(position, whole);
        // at * 8 fits in 64 bits only up to UINT64_MAX / 8. Above that, whole is divided by 8
        // first, which gives nearly the same share without the product.
        const std::uint64_t share =
            at <= UINT64_MAX / 8 ? at * 8 / whole : at / std::max<std::uint64_t>(whole / 8, 1);
        const auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(99, 92 + share));
        set_upload_row(ctx, key, title, UploadState::Uploading, pct,
                       "Uploading the finished lesson");
        // exchange stores the new percentage and returns the one before in a single step. The row
        // above is set on every call, the status line only when the two differ.
        if (shown->exchange(pct) != pct) {
            report_status(ctx, making_status(title, pct));
        }
    };
}

}  // namespace qv

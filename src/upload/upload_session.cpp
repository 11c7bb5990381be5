/*
 * Takes one file to a stored object and a queued job, keeping its progress in an inflight record
 * within the shared state so that a later attempt can go on from there. UploadAttempt starts as
 * far along as the record allows: it only queues the job, resumes at the server's offset, or
 * obtains a target and sends the file by TUS or in one request. The record is saved once the
 * target is known, once the TUS address is known and once the bytes are stored. Success is
 * reported by queue_lesson_after_upload, which also removes the record.
 */
#include "upload/upload_session.h"

#include "api/requests.h"
#include "api/session.h"
#include "context/ctx.h"
#include "upload/presigned_put.h"
#include "upload/tus_transfer.h"
#include "upload/upload_metadata.h"
#include "upload/upload_target.h"

namespace qv {
namespace {

constexpr char kRole[] = "screen";

// Storage holds an object of exactly the file's size under the target's key.
bool storage_has(const UploadTarget& target, const UploadFile& file) {
    return target.exists == true && target.bytes == file.bytes;
}

std::string storage_head_text(const std::optional<nlohmann::ordered_json>& answer) {
    const auto head = read_storage_head(answer);
    if (!head) {
        return "no answer";
    }
    return "exists=" + compact_json(head->first) + ", bytes=" + compact_json(head->second);
}

// The lock is held across both the change and the save, so the saved state is the one just
// changed.
void remove_inflight(Ctx& ctx, const std::string& key) {
    auto state = ctx.state.lock();
    state->inflight.erase(key);
    state.save();
}

// One attempt for one key. It keeps references to the caller's arguments and must not outlive
// them. run() is the entry: it loads the record and the session that the private steps rely on.
class UploadAttempt {
  public:
    UploadAttempt(Ctx& ctx, const std::string& key, const UploadFile& file,
                  const UploadProgress& progress)
        : ctx_(ctx), key_(key), file_(file), progress_(progress) {}

    UploadOutcome run() {
        // Loaded before the session is asked for, so that even a failure to get one carries the
        // known recording id.
        load_record();
        ApiResult<Session> session = fresh_session(ctx_);
        if (!session) {
            return fail(session.error());
        }
        // The token is copied before the session is moved from; the other way round it could be
        // read empty.
        token_ = session->access_token;
        session_ = std::move(session).value();

        // An earlier attempt stored the bytes but did not get the job queued, so nothing is sent
        // again.
        if (record_.recording_id && record_.uploaded) {
            log(ctx_, key_ + ": file already uploaded; queueing the lesson");
            return queue_lesson_after_upload(ctx_, key_, *record_.recording_id);
        }
        if (record_.recording_id && record_.tus_url) {
            ApiResult<std::optional<std::uint64_t>> held = tus_head(session_, *record_.tus_url);
            // An error here leaves the saved address alone, and the next attempt can try to resume
            // from it. Only a clear "gone" drops it.
            if (!held) {
                return fail(held.error());
            }
            if (*held) {
                // The offset may already equal the file's size, for instance when the last answer
                // was lost. The loop then sends nothing and the attempt goes on to queue the job.
                const std::uint64_t offset = **held;
                log(ctx_, "resuming " + key_ + " at " + std::to_string(offset) + " of " +
                              std::to_string(file_.bytes) + " bytes");
                return after_transfer(
                    tus_patch_loop(ctx_, *record_.tus_url, offset, file_, progress_));
            }
            log(ctx_, "resume: upload URL gone; asking for a new one for the same recording");
            // Cleared only in this copy; the saved record keeps the old address until with_target
            // saves.
            record_.tus_url.reset();
        }
        return with_target();
    }

  private:
    void load_record() {
        {
            auto state = ctx_.state.lock();
            const auto found = state->inflight.find(key_);
            // A record of another file size belongs to an earlier file.
            if (found != state->inflight.end() && found->second.bytes == file_.bytes) {
                record_ = found->second;
            }
        }
        // Set on a blank record as well, since a later attempt recognises its own record by this
        // size.
        record_.bytes = file_.bytes;
    }

    UploadOutcome fail(ApiError error) const {
        return UploadOutcome::failed(record_.recording_id, std::move(error));
    }

    void save() { store_inflight(ctx_, key_, record_); }

    // A target for a known recording, else a new recording; then storage.
    UploadOutcome with_target() {
        std::string recording_id;
        nlohmann::ordered_json answer;  // in the service's order: presigned headers keep it
        bool presigned = false;
        if (record_.recording_id) {
            ApiResult<std::optional<nlohmann::ordered_json>> presign =
                presign_recording(token_, *record_.recording_id, kRole, record_.fresh);
            if (!presign) {
                return fail(presign.error());
            }
            if (*presign) {
                presigned = true;
                recording_id = *record_.recording_id;
                answer = std::move(**presign);
            }
        }
        // Reached without a target when no recording is known or when presign had none to give for
        // it; either way a new recording is made.
        if (!presigned) {
            ApiResult<CreatedRecording> created = create_recording(token_, upload_metadata(file_));
            if (!created) {
                // No id is given even if the record holds one, because presign has just offered no
                // target for that recording.
                return UploadOutcome::failed(std::nullopt, created.error());
            }
            recording_id = created->recording_id;
            answer = std::move(created->target);
        }
        const UploadTarget target = read_upload_target(answer);

        // Has to run before the assignments below, which overwrite the old id, key and flag it
        // compares.
        if (record_.fresh && record_.recording_id == recording_id && target.key == record_.key) {
            log(ctx_, key_ +
                          ": server gave the same object key for a fresh upload (needs "
                          "WEB-ROUTES.md H)");
        }
        record_.fresh = false;
        record_.recording_id = recording_id;
        record_.key = target.key;

        // An object of the right size under this key makes sending needless. stored() saves the
        // record itself, so returning ahead of the save below loses nothing.
        if (storage_has(target, file_)) {
            log(ctx_, key_ + ": storage already has " + record_.key.value_or("the file") +
                          "; queueing the lesson");
            return stored();
        }
        // Saved before any byte is sent: after an interruption the next attempt finds this
        // recording and asks for a target for it instead of creating a second one.
        save();
        if (target.tus) {
            return by_tus(*target.tus);
        }
        log(ctx_, "server offered no resumable upload; sending in one go");
        return after_transfer(presigned_put(ctx_, target, file_, progress_));
    }

    UploadOutcome by_tus(const TusOffer& offer) {
        const std::string object = record_.key.value_or("");
        ApiResult<std::string> created =
            tus_create(session_, offer.endpoint, offer.bucket, object, file_);
        if (created) {
            // Saved before the first chunk, since without the address an interrupted transfer
            // could not be resumed.
            record_.tus_url = *created;
            save();
            return after_transfer(tus_patch_loop(ctx_, *created, 0, file_, progress_));
        }
        const ApiError& error = created.error();
        // Only a 409 goes on to the check below; other failures end the attempt and leave the
        // saved recording for a retry.
        if (error.kind != ApiError::Kind::Other || error.status != 409) {
            return fail(error);
        }
        // The object exists: stored by an attempt whose answer was lost, or a
        // different earlier file under the same key.
        ApiResult<std::optional<nlohmann::ordered_json>> presign =
            presign_recording(token_, *record_.recording_id, kRole, false);
        if (!presign) {
            return fail(presign.error());
        }
        if (*presign) {
            const UploadTarget head = read_upload_target(**presign);
            // Size alone tells the two cases apart: an equal size counts as this file already
            // stored, anything else ends as a conflict.
            if (storage_has(head, file_)) {
                log(ctx_, key_ + ": " + object + " already in storage (" +
                              std::to_string(file_.bytes) + " bytes, confirmed)");
                return stored();
            }
        }
        log(ctx_, key_ + ": storage conflict on " + object + ": " + error.text + "; presign said " +
                      storage_head_text(*presign));
        return fail(ApiError::storage_conflict());
    }

    UploadOutcome after_transfer(const ApiResult<void>& sent) {
        if (!sent) {
            return fail(sent.error());
        }
        return stored();
    }

    UploadOutcome stored() {
        // Saved before the job is queued. If queueing fails, the next attempt finds the flag in
        // run() and repeats that step alone.
        record_.uploaded = true;
        save();
        return queue_lesson_after_upload(ctx_, key_, *record_.recording_id);
    }

    Ctx& ctx_;
    const std::string& key_;
    const UploadFile& file_;
    const UploadProgress& progress_;
    // A working copy: changes reach the shared state only through save().
    Inflight record_;
    Session session_;
    std::string token_;
};

}  // namespace

UploadOutcome start_or_resume_upload(Ctx& ctx, const std::string& key, const UploadFile& file,
                                     const UploadProgress& progress) {
    return UploadAttempt(ctx, key, file, progress).run();
}

UploadOutcome queue_lesson_after_upload(Ctx& ctx, const std::string& key,
                                        const std::string& recording_id) {
    // A session of its own, as a long transfer may have outlasted the one the attempt began with.
    ApiResult<Session> session = fresh_session(ctx);
    if (!session) {
        return UploadOutcome::failed(recording_id, session.error());
    }
    ApiResult<nlohmann::ordered_json> queued = queue_job(session->access_token, recording_id);
    if (queued) {
        remove_inflight(ctx, key);
        return UploadOutcome::stored(recording_id);
    }
    if (queued.error().kind == ApiError::Kind::FreeLimit) {
        // Nothing is left to send for this recording.
        remove_inflight(ctx, key);
    }
    // Except at the free limit the record stays, still marked as uploaded when it comes from
    // stored(), and a later attempt can queue again.
    return UploadOutcome::failed(recording_id, queued.error());
}

void store_inflight(Ctx& ctx, const std::string& key, const Inflight& record) {
    auto state = ctx.state.lock();
    state->inflight[key] = record;
    state.save();
}

// Nothing means there was no answer, while an answer that is no object gives two nulls. An object
// {"exists": true} gives true and null, which storage_head_text prints as "exists=true,
// bytes=null".
std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> read_storage_head(
    const std::optional<nlohmann::ordered_json>& answer) {
    if (!answer) {
        return std::nullopt;
    }
    if (!answer->is_object()) {
        return std::pair<nlohmann::ordered_json, nlohmann::ordered_json>(nullptr, nullptr);
    }
    const auto member = [&](const char* name) {
        const auto found = answer->find(name);
        return found != answer->end() ? *found : nlohmann::ordered_json(nullptr);
    };
    return std::pair(member("exists"), member("bytes"));
}

}  // namespace qv

// The job folder the engine helper works in: its name, the output video in
// it, the options it reads, how it is filled, and when it may be deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv {

class Ctx;

// "qv-" and the first 16 ASCII letters and digits of the job id.
std::string job_folder_name(const std::string& job_id);

// out/<job folder's name>.mp4, or out/lesson.mp4 when the folder has no
// usable last component.
std::filesystem::path output_video(const std::filesystem::path& jobdir);

// job.json: {"encoder":"vt","output_height":H,"watermark":W} from the job
// answer's output_height (a non-negative integer, else 1080) and watermark
// (a boolean, else false).
nlohmann::ordered_json engine_job_options(const nlohmann::ordered_json& answer);

// The file of ours that marks a job folder as the folder of one job id.
inline constexpr const char* JOB_OWNER_FILE = "quorvella-job";

// Whether the folder is marked as this job's.
bool job_folder_owned_by(const std::filesystem::path& jobdir, const std::string& job_id);

// Makes data/jobs/<name>/raw, places the recording's media files in raw (a
// link to the resolved source, else a hard link, else a copy) and writes
// job.json. A folder of that name that is not marked as this job's is left
// alone and the name gets "-2", "-3", … instead. Files already in raw stay.
// On a failure the folder is removed again (it is recorded nowhere yet).
// Errors: "can't make {jobdir}: {}", "can't link {source}: {}".
Result<std::filesystem::path> prepare_job_folder(Ctx& ctx, const std::string& job_id,
                                                 const std::filesystem::path& folder,
                                                 const std::filesystem::path& file,
                                                 const nlohmann::ordered_json& answer);

// The job folder, resolved, when it is one of ours to delete: directly in
// the data folder's "jobs" once links and ".." are resolved, and named "qv-…".
std::optional<std::filesystem::path> removable_job_folder(const std::filesystem::path& data_dir,
                                                          const std::string& jobdir);

// Deletes a job's folder (only a removable one), after ending an engine an
// earlier run left at work there, unless QUORVELLA_KEEP_JOBDIR is "1".
// Failures are ignored.
void remove_finished_job_folder(const std::filesystem::path& data_dir, const std::string& jobdir);

// A job that could not be made here: what the engine read or was making
// (raw, out, proxy) goes; the folder stays with its log, job.json and work,
// which tell why it failed.
void remove_dropped_job_folder(const std::filesystem::path& data_dir, const std::string& jobdir);

}  // namespace qv

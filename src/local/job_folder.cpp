#include "local/job_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/json_doc.h"
#include "base/text.h"
#include "context/ctx.h"
#include "local/engine_group.h"
#include "local/file_clone.h"
#include "local/job_files.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kJobIdChars = 16;
constexpr std::uint64_t kDefaultOutputHeight = 1080;
// An owner file longer than this cannot be read, so its folder counts as not owned.
constexpr std::uint64_t kOwnerFileLimit = 4096;
// Far beyond any real run of jobs whose ids share their first characters.
constexpr int kMostFolderSuffixes = 1000;

// The last ordinary component ("." skipped); nothing for "..", the root or
// an empty path.
std::optional<std::string> last_component(const fs::path& path) {
    // Keeps the last part seen: "/data/jobs/qv-abc/" gives "qv-abc" and "a/../b" gives "b", while
    // "a/.." ends on ".." and gives nothing.
    std::optional<std::string> last;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") {
            continue;  // the empty step after a final "/"
        }
        if (part == path.root_name() || part == path.root_directory()) {
            last.reset();
        } else {
            last = part.string();
        }
    }
    if (last == "..") {
        return std::nullopt;
    }
    return last;
}

// Places one media file in raw: nothing to do when it is there already.
Result<void> place_in_raw(const fs::path& source, const fs::path& raw) {
    const fs::path destination = raw / source.filename();
    std::error_code ec;
    // fs::status follows links, so a link whose target is gone counts as absent here and is
    // removed below; left in place, it would make the new link fail because the name exists.
    if (fs::exists(fs::status(destination, ec))) {
        return {};
    }
    if (fs::is_symlink(fs::symlink_status(destination, ec))) {
        fs::remove(destination, ec);  // a link whose recording has moved
    }
    // A link must hold the resolved path: a relative one would point nowhere
    // from inside raw.
    fs::path target = fs::canonical(source, ec);
    if (ec) {
        target = fs::absolute(source, ec);
    }
    fs::create_symlink(target, destination, ec);
    if (!ec) {
        return {};
    }
    // Reached when the symbolic link could not be made. A hard link needs source and destination
    // on one file system, so the copy remains as the last resort.
    fs::create_hard_link(source, destination, ec);
    if (!ec) {
        return {};
    }
    Result<void> copied = clone_or_copy(source, destination);
    if (!copied) {
        return fail("can't link " + path_text(source) + ": " + copied.error());
    }
    return {};
}

// A folder of this job's own: a new one, or one marked as its own by an
// earlier preparation. Anything else of the name, a folder of another job
// or of an older version (unmarked) or a link, is passed over.
Result<fs::path> claim_job_folder(const fs::path& jobs, const std::string& name,
                                  const std::string& job_id) {
    std::error_code ec;
    fs::create_directories(jobs, ec);
    if (ec) {
        return fail("can't make " + path_text(jobs / name) + ": " + ec.message());
    }
    for (int n = 1; n <= kMostFolderSuffixes; ++n) {
        const fs::path jobdir = jobs / (n == 1 ? name : name + "-" + std::to_string(n));
        // mkdir both tests and takes the name in one step: success means that this call made the
        // folder, and EEXIST that something was there before. With "qv-abc" held by another job,
        // the next turn tries "qv-abc-2".
        if (::mkdir(jobdir.c_str(), 0777) == 0) {
            if (Result<void> marked = write_job_file(jobdir / JOB_OWNER_FILE, job_id); !marked) {
                // Without its mark the folder would be passed over by later preparations, this
                // job's included, and would use up a name.
                fs::remove_all(jobdir, ec);
                return fail("can't make " + path_text(jobdir) + ": " + marked.error());
            }
            return jobdir;
        }
        if (errno != EEXIST) {
            return fail("can't make " + path_text(jobdir) + ": " + std::strerror(errno));
        }
        struct stat info {};
        // lstat does not follow links, so a link to a folder is not taken for the folder itself,
        // whatever mark lies behind it.
        if (::lstat(jobdir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            job_folder_owned_by(jobdir, job_id)) {
            return jobdir;
        }
    }
    return fail("can't make " + path_text(jobs / name) + ": every name is taken");
}

// With whole false the folder itself stays, along with its owner file and whatever else lies
// outside the three parts named below. The engine is ended before anything is deleted, as it could
// otherwise go on writing into the folder.
void remove_job_folder(const fs::path& data_dir, const std::string& jobdir, bool whole) {
    const auto folder = removable_job_folder(data_dir, jobdir);
    if (!folder) {
        return;
    }
    // One engine at most in a job folder, and none left in a removed one.
    end_left_engine_group(*folder);
    std::error_code ec;
    if (whole) {
        fs::remove_all(*folder, ec);  // links inside are removed, not followed
        return;
    }
    for (const char* part : {"raw", "out", "proxy"}) {
        fs::remove_all(*folder / part, ec);
    }
}

}  // namespace

bool job_folder_owned_by(const fs::path& jobdir, const std::string& job_id) {
    const std::optional<std::string> owner =
        read_job_file(jobdir / JOB_OWNER_FILE, kOwnerFileLimit);
    return owner && *owner == job_id;
}

// The id "3f2a-91" gives "qv-3f2a91". Ids that agree in their first 16 letters and digits share a
// name, which claim_job_folder settles by suffix. The prefix must match the one
// removable_job_folder asks for, or the folders could not be deleted.
std::string job_folder_name(const std::string& job_id) {
    std::string name = "qv-";
    for (const char c : job_id) {
        if (name.size() - 3 == kJobIdChars) {
            break;
        }
        if (is_ascii_alnum(c)) {
            name += c;
        }
    }
    return name;
}

fs::path output_video(const fs::path& jobdir) {
    std::optional<std::string> name = last_component(jobdir);
    if (!name || !is_valid_utf8(*name)) {
        name = "lesson";
    }
    return jobdir / "out" / (*name + ".mp4");
}

nlohmann::ordered_json engine_job_options(const nlohmann::ordered_json& answer) {
    std::uint64_t height = kDefaultOutputHeight;
    bool watermark = false;
    if (answer.is_object()) {
        if (const auto found = answer.find("output_height"); found != answer.end()) {
            // The parser stores a non-negative integer as unsigned, while a value set from a
            // signed integer in code takes the second branch. For -1, 720.5 or "720" neither
            // applies and 1080 stays.
            if (found->is_number_unsigned()) {
                height = found->get<std::uint64_t>();
            } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
                height = static_cast<std::uint64_t>(found->get<std::int64_t>());
            }
        }
        if (const auto found = answer.find("watermark");
            found != answer.end() && found->is_boolean()) {
            watermark = found->get<bool>();
        }
    }
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    options["encoder"] = "vt";
    options["output_height"] = height;
    options["watermark"] = watermark;
    return options;
}

Result<fs::path> prepare_job_folder(Ctx& ctx, const std::string& job_id, const fs::path& folder,
                                    const fs::path& file, const nlohmann::ordered_json& answer) {
    Result<fs::path> claimed =
        claim_job_folder(ctx.data_dir / "jobs", job_folder_name(job_id), job_id);
    if (!claimed) {
        return claimed;
    }
    const fs::path jobdir = *claimed;
    // Removal goes through remove_finished_job_folder, so QUORVELLA_KEEP_JOBDIR keeps a
    // half-filled folder too. A folder claimed again from an earlier preparation is treated like a
    // new one.
    const auto give_up = [&](const std::string& text) -> Result<fs::path> {
        remove_finished_job_folder(ctx.data_dir, path_text(jobdir));
        return fail(text);
    };
    const fs::path raw = jobdir / "raw";
    std::error_code ec;
    fs::create_directories(raw, ec);
    if (ec) {
        return give_up("can't make " + path_text(jobdir) + ": " + ec.message());
    }
    for (const fs::path& media : sorted_media_files(folder, file)) {
        if (Result<void> placed = place_in_raw(media, raw); !placed) {
            return give_up(placed.error());
        }
    }
    // A failure is no reason to stop.
    (void)write_job_file(jobdir / "job.json", compact_json(engine_job_options(answer)));
    return jobdir;
}

std::optional<fs::path> removable_job_folder(const fs::path& data_dir, const std::string& jobdir) {
    std::error_code ec;
    const fs::path jobs = fs::weakly_canonical(data_dir / "jobs", ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path folder = fs::weakly_canonical(fs::path(jobdir), ec);
    // Both sides are resolved before they are compared. "jobs/qv-a/raw" fails because its parent
    // is qv-a, "jobs" itself because its parent is the data folder, and "jobs/qv-a/../../x"
    // because it resolves to a path outside jobs.
    if (ec || folder.parent_path() != jobs || !folder.filename().string().starts_with("qv-")) {
        return std::nullopt;
    }
    return folder;
}

void remove_finished_job_folder(const fs::path& data_dir, const std::string& jobdir) {
    if (env_flag("QUORVELLA_KEEP_JOBDIR")) {
        return;
    }
    remove_job_folder(data_dir, jobdir, true);
}

void remove_dropped_job_folder(const fs::path& data_dir, const std::string& jobdir) {
    remove_job_folder(data_dir, jobdir, false);
}

}  // namespace qv

#include "local/job_folder.h"

#include <fstream>

#include "base/env.h"
#include "base/json_doc.h"
#include "base/text.h"
#include "context/ctx.h"
#include "local/file_clone.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kJobIdChars = 16;
constexpr std::uint64_t kDefaultOutputHeight = 1080;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last ordinary component ("." skipped); nothing for "..", the root or
// an empty path.
std::optional<std::string> last_component(const fs::path& path) {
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

}  // namespace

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
    const fs::path jobdir = ctx.data_dir / "jobs" / job_folder_name(job_id);
    const fs::path raw = jobdir / "raw";
    std::error_code ec;
    fs::create_directories(raw, ec);
    if (ec) {
        return fail("can't make " + path_text(jobdir) + ": " + ec.message());
    }
    for (const fs::path& media : sorted_media_files(folder, file)) {
        if (Result<void> placed = place_in_raw(media, raw); !placed) {
            return fail(placed.error());
        }
    }
    std::ofstream options(jobdir / "job.json", std::ios::binary | std::ios::trunc);
    options << compact_json(engine_job_options(answer));  // a failure is no reason to stop
    return jobdir;
}

std::optional<fs::path> removable_job_folder(const fs::path& data_dir, const std::string& jobdir) {
    std::error_code ec;
    const fs::path jobs = fs::weakly_canonical(data_dir / "jobs", ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path folder = fs::weakly_canonical(fs::path(jobdir), ec);
    if (ec || folder.parent_path() != jobs || !folder.filename().string().starts_with("qv-")) {
        return std::nullopt;
    }
    return folder;
}

void remove_finished_job_folder(const fs::path& data_dir, const std::string& jobdir) {
    if (env_flag("QUORVELLA_KEEP_JOBDIR")) {
        return;
    }
    if (const auto folder = removable_job_folder(data_dir, jobdir)) {
        std::error_code ec;
        fs::remove_all(*folder, ec);  // links inside are removed, not followed
    }
}

}  // namespace qv

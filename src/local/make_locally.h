// Making a lesson on this computer with the engine helper, and how it ends.
// Each step is recorded in the recording's LocalJob before the next begins,
// so an interrupted attempt resumes where it stopped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "local/video_probe.h"
#include "store/state.h"
#include "upload/upload_file.h"

namespace qv {

class Ctx;

struct LocalResult {
    // Made here, and the service has been told.
    struct Made {
        std::string job_id;
        std::optional<std::string> recording_id;
    };
    // Cannot be made here: the caller uploads the recording instead.
    struct CannotMake {
        std::string text;
    };
    // Stopped by an error an upload can meet; the next attempt resumes.
    struct Interrupted {
        std::optional<std::string> recording_id;
        ApiError error;
    };

    std::variant<Made, CannotMake, Interrupted> outcome;
};

// The finished files in the order they are uploaded; only "video" is
// required, the others come from the editor copies.
inline constexpr std::array<std::string_view, 6> OUTPUT_ROLES = {"video",  "poster", "screen",
                                                                 "camera", "strip",  "wave"};

// For a file added by hand, folder and file are both the file.
LocalResult make_locally(Ctx& ctx, const std::string& key, const std::filesystem::path& folder,
                         const std::filesystem::path& file, const std::string& title,
                         std::optional<double> duration);

// The body of POST /api/lessons/local (members in byte order, as every body).
nlohmann::json local_job_body(const std::filesystem::path& file, const std::string& title,
                              std::optional<double> duration);

// The body of the finish request, from the job folder as it is now.
nlohmann::json finish_body(const std::filesystem::path& jobdir, const VideoProbe& probe,
                           const LocalJob& job, const nlohmann::json& copies);

// The video's progress on the row: 92 % to 99 %, never 100 before the finish.
UploadProgress local_upload_progress(Ctx& ctx, const std::string& key, const std::string& title,
                                     std::uint64_t size);

}  // namespace qv

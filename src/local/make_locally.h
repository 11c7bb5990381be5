// Making a lesson on this computer with the engine helper, and how it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "api/api_error.h"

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

// For a file added by hand, folder and file are both the file.
LocalResult make_locally(Ctx& ctx, const std::string& key, const std::filesystem::path& folder,
                         const std::filesystem::path& file, const std::string& title,
                         std::optional<double> duration);

}  // namespace qv

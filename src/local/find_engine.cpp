/*
 * Tries the possible places of the engine in a fixed order and stops at the first that decides. A
 * path is returned only when a regular file is there.
 */
#include "local/find_engine.h"

#include "base/env.h"
#include "context/ctx.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> if_regular_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {  // links followed
        return path;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_engine(Ctx& ctx) {
    if (env_text("QUORVELLA_LOCAL") == "0") {
        return std::nullopt;
    }
    // A named path that is no regular file gives nothing; the shipped engine is not tried instead.
    if (const auto named = env_text("QUORVELLA_ENGINE")) {
        return if_regular_file(*named);
    }
    Result<fs::path> resources = ctx.app.resource_dir();
    if (!resources) {
        return std::nullopt;
    }
#ifdef __APPLE__
    // The bundle carries the engine as a helper application of its own.
    if (resources->has_parent_path()) {
        // From Contents/Resources the parent is Contents, so this looks in Contents/Helpers.
        if (auto helper =
                if_regular_file(resources->parent_path() / "Helpers" / "Quorvella Engine.app" /
                                "Contents" / "MacOS" / "quorvella-engine")) {
            return helper;
        }
    }
#endif
    return if_regular_file(*resources / "engine" / "quorvella-engine");
}

}  // namespace qv

/*
 * Reports on the watch folder and turns the paths a page names into work. Each command asks
 * effective_watch_dir for the folder anew instead of keeping it. Paths from a page pass through
 * resolved_inside, which follows links before it tests that they lie in the folder; enqueue_paths
 * and convert go on only with those that pass. The file checks made here use error codes, so a
 * disk error gives a negative answer and not an exception.
 */
#include "ui/folder_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "context/ctx.h"
#include "ui/snapshot.h"
#include "zoom/recordings.h"
#include "zoom/zoom_folder.h"

namespace qv {
namespace {

bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string_view dirs = path;
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        // Without a further colon this takes the rest, and dirs becomes empty, which ends the
        // loop. "/bin::/opt" gives "/bin", an empty entry that is skipped, then "/opt".
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) {
            continue;  // the working folder is not where programs are installed
        }
        const std::filesystem::path candidate = std::filesystem::path(dir) / program;
        std::error_code ec;
        // access alone would also accept a folder, where the X bit means that it may be entered.
        if (std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

nlohmann::ordered_json folder_status_json(const FolderStatus& status) {
    nlohmann::ordered_json json;
    json["path"] = status.path;
    json["display"] = status.display;
    json["exists"] = status.exists;
    json["readable"] = status.readable;
    json["recordings"] = status.recordings;
    json["is_default"] = status.is_default;
    json["zoom_installed"] = status.zoom_installed;
    json["granted"] = status.granted;
    json["flavor"] = status.flavor;
    return json;
}

bool zoom_installed() {
    std::error_code ec;
    return std::filesystem::exists(kZoomInstallDir, ec) || on_path(kZoomProgram);
}

std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder) {
    std::error_code ec;
    // Links and ".." are resolved as far as the path exists and a missing tail is kept, so success
    // does not prove that the file exists. Both sides are resolved, since a link in only one would
    // spoil the comparison.
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto resolved_folder = std::filesystem::weakly_canonical(folder, ec);
    if (ec || !lies_in(resolved, resolved_folder)) {
        return std::nullopt;
    }
    return resolved;
}

namespace commands {

FolderStatus folder_status(Ctx& ctx) {
    FolderStatus status;
    const std::filesystem::path folder = effective_watch_dir(ctx);
    status.granted = ctx.folder_granted.load();
    // Without the grant the folder is not listed and readable keeps its initial value. Opening the
    // listing is the whole test, so an empty folder counts as readable.
    if (status.granted) {
        std::error_code ec;
        std::filesystem::directory_iterator listing(folder, ec);
        status.readable = !ec;
    }
    status.path = path_text(folder);
    status.display = display_path(folder);
    std::error_code ec;
    status.exists = std::filesystem::is_directory(folder, ec);
    if (status.readable) {
        const ZoomListing listing = scan_zoom_recordings(folder);
        status.recordings = listing.recordings.size() + listing.unconverted.size();
    }
    const auto default_folder = default_zoom_folder();
    // False when there is no default folder. The paths are compared as written, without following
    // links.
    status.is_default = default_folder && folder == *default_folder;
    status.zoom_installed = zoom_installed();
    status.flavor = kFlavor;
    return status;
}

std::vector<RecentRecording> recent_recordings(Ctx& ctx, std::uint64_t n) {
    // The keys are copied so that the state lock is released before the folder scan, which can be
    // slow.
    std::set<std::string> done;
    {
        auto state = ctx.state.lock();
        for (const auto& [key, record] : state->done) {
            done.insert(key);
        }
    }
    // A failed scan lists nothing.
    std::vector<ZoomRecording> newest = scan_zoom_recordings(effective_watch_dir(ctx)).recordings;
    // Reversed first, then cut: of five recordings with n = 3, the scan's fifth, fourth and third
    // remain. The done keys are applied only to what the cut leaves.
    std::reverse(newest.begin(), newest.end());
    if (newest.size() > n) {
        newest.resize(static_cast<std::size_t>(n));
    }
    return filter_new_recordings(newest, done);
}

std::size_t enqueue_paths(Ctx& ctx, const std::vector<std::string>& paths) {
    const std::filesystem::path folder = effective_watch_dir(ctx);
    std::error_code ec;
    const auto resolved_folder = std::filesystem::weakly_canonical(folder, ec);
    if (ec) {
        return 0;
    }
    std::vector<std::filesystem::path> kept;
    for (const std::string& text : paths) {
        const auto resolved = resolved_inside(text, resolved_folder);
        if (!resolved) {
            continue;
        }
        // Written under the watch folder as the scanner writes it, so the
        // file keeps the same upload key whichever way the page named it.
        const auto relative = resolved->lexically_relative(resolved_folder);
        // If the watch folder /a/link leads to /b/zoom, then /b/zoom/m/x.mp4 has the relative part
        // m/x.mp4 and is queued as /a/link/m/x.mp4. The folder itself gives ".", which is left off
        // because joining it would change the text of the path.
        kept.push_back(relative == "." ? folder : folder / relative);
    }
    return queue_paths(ctx, std::move(kept));
}

void convert(Ctx& ctx, shell::Shell& app, const std::string& path) {
    const std::filesystem::path folder = effective_watch_dir(ctx);
    const auto resolved = resolved_inside(path, folder);
    // The name tested is that of the resolved file, the one that is opened, so the name of a link
    // to it does not count.
    if (!resolved || !is_convert_marker(resolved->filename().native())) {
        return;
    }
    log(ctx, "opening " + path + " in Zoom to convert");
    (void)app.open_path(*resolved);
}

}  // namespace commands
}  // namespace qv

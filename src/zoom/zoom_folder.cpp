/*
 * Finds the folder where Zoom recordings are expected and lists the media files directly inside a
 * folder. Neither function reports an error: a missing home folder gives no path, and a folder
 * that cannot be opened gives an empty list.
 */
#include "zoom/zoom_folder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace qv {

std::optional<std::filesystem::path> default_zoom_folder() {
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / "Documents" / "Zoom";
}

std::vector<std::filesystem::path> scan_media_files(const std::filesystem::path& folder) {
    static constexpr std::array<std::string_view, 7> kMedia = {"mp4", "mov", "m4v", "m4a",
                                                               "aac", "mp3", "wav"};
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return found;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::filesystem::path& path = it->path();
        const std::string name = path.filename().native();
        if (is_valid_utf8(name) && name.starts_with('.')) {
            continue;
        }
        // The type check has an error code of its own, so one unreadable entry or dangling link is
        // passed over without ending the listing.
        std::error_code type_ec;
        if (!std::filesystem::is_regular_file(path, type_ec) || type_ec) {
            continue;
        }
        std::string ext = path.extension().native();
        if (ext.empty()) {
            continue;
        }
        // The dot goes first, then ASCII capitals are lowered without regard to the locale:
        // "Talk.MP4" gives ".MP4", "MP4" and at last "mp4", which is in kMedia.
        ext.erase(0, 1);
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        if (std::find(kMedia.begin(), kMedia.end(), ext) != kMedia.end()) {
            found.push_back(path);
        }
    }
    return found;
}

}  // namespace qv

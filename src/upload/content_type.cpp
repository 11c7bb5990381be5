/*
 * Picks a content type from a file name's extension, ignoring ASCII case, and falls back to
 * video/mp4 when the extension is missing or not listed.
 */
#include "upload/content_type.h"

#include <algorithm>

namespace qv {

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = path.filename().extension().native();
    // The extension arrives with its dot: ".MOV" becomes "MOV", then "mov".
    if (!ext.empty()) {
        ext.erase(0, 1);
    }
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (ext == "mov")
        return "video/quicktime";
    if (ext == "m4v")
        return "video/x-m4v";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "bin")
        return "application/octet-stream";
    return "video/mp4";
}

}  // namespace qv

/*
 * Builds the JSON that describes a file to the service, with the size, title and duration taken
 * from the UploadFile and the name and type derived from its path.
 */
#include "upload/upload_metadata.h"

#include <cmath>

#include "base/text.h"
#include "upload/content_type.h"

namespace qv {

nlohmann::json upload_metadata(const UploadFile& file) {
    const std::filesystem::path last = file.path.filename();
    // A path such as "clips/.." has ".." as its last part, which names no file.
    const bool named = !last.empty() && last != "." && last != "..";

    nlohmann::json screen = nlohmann::json::object();
    screen["bytes"] = file.bytes;
    screen["name"] = named ? path_text(last) : "video.mp4";
    screen["type"] = content_type_for(file.path);

    nlohmann::json body = nlohmann::json::object();
    body["duration_s"] = nullptr;
    if (file.duration_s && std::isfinite(*file.duration_s)) {
        body["duration_s"] = *file.duration_s;
    }
    body["files"] = nlohmann::json{{"screen", std::move(screen)}};
    body["title"] = file.title;
    return body;
}

}  // namespace qv

// The body of the recording request: what the service is told about a file
// before it names where to store it.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json_doc.h"

#include "upload/upload_file.h"

namespace qv {

// {"duration_s", "files": {"screen": {"bytes", "name", "type"}}, "title"},
// members in byte order (the recording request adds "resumable"). The
// duration is null unless it is a finite number; the name is "video.mp4"
// when the path ends in no file name.
nlohmann::json upload_metadata(const UploadFile& file);

}  // namespace qv

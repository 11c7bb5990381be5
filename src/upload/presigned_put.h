// The whole file in one presigned request, for storage that offers no
// resumable upload.
#pragma once

#include "api/api_error.h"
#include "upload/upload_file.h"
#include "upload/upload_target.h"

namespace qv {

class Ctx;

// Sends the file to the target's url with its method (PUT unless a valid
// other one is named) and its text headers; no session headers.
ApiResult<void> presigned_put(Ctx& ctx, const UploadTarget& target, const UploadFile& file,
                              const UploadProgress& progress);

}  // namespace qv

// The session: kept fresh, refreshed once at a time, dropped when refused.
#pragma once

#include "api/api_error.h"
#include "api/records.h"

namespace qv {

class Ctx;

// A session whose access token is valid for more than 120 more seconds,
// refreshing it when needed (or when force_refresh is set). Errors are
// SignedOut, NoNetwork and ServerTrouble only.
ApiResult<Session> fresh_session(Ctx& ctx);

// The same; kept as its own name for callers that only pass the result on.
ApiResult<Session> ctx_session(Ctx& ctx);

}  // namespace qv

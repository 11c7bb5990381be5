// The session: kept fresh, refreshed once at a time, dropped when refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "base/result.h"
#include "records/records.h"

namespace qv {

class Ctx;

// A token is handed out only while it stays valid for more than this.
inline constexpr std::uint64_t SESSION_MARGIN_SECS = 120;
// Time limit of the refresh request.
inline constexpr std::chrono::milliseconds REFRESH_LIMIT{30'000};
// Lifetime assumed when the refresh answer names none.
inline constexpr std::uint64_t ASSUMED_LIFETIME_SECS = 3600;

// The auth service's answer to a token refresh.
struct Refreshed {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> expires_in;

    bool operator==(const Refreshed&) const = default;
};

// Reads a whole document by the record rules ("struct Refreshed").
Result<Refreshed> read_refreshed(std::string_view bytes);

// A session whose access token is valid for more than 120 more seconds,
// refreshing it when needed (or when force_refresh is set). Errors are
// SignedOut, NoNetwork and ServerTrouble only. Concurrent callers share one
// refresh; a refusal (400, 401) signs out; other failures are logged and
// leave the session as it was. Blocks the calling thread; callers must hold
// no lock of Ctx.
ApiResult<Session> fresh_session(Ctx& ctx);

// fresh_session with the error dropped (its effects have happened).
std::optional<Session> ctx_session(Ctx& ctx);

// Stores `refreshed` only while the stored session still carries
// `sent_refresh_token` (a sign-out or sign-in meanwhile wins); saves
// state.json either way. True when stored. Takes the State lock itself.
bool save_state_locked(Ctx& ctx, const std::string& sent_refresh_token, const Session& refreshed);

// The user's session was refused: logs "session no longer valid; signed out",
// removes and saves it, empties the lessons list and forgets that it was
// loaded (the account stays shown),
// sets the status line and rebuilds the tray menu. With a refresh token, only
// while the stored session still holds it (a sign-in meanwhile is kept).
void drop_invalid_session(Ctx& ctx, const std::string* sent_refresh_token = nullptr);

// One refresh request at the session's auth service (POST
// {supabase_url}/auth/v1/token?grant_type=refresh_token with apikey, within
// REFRESH_LIMIT), for fresh_session and for waits that carry their own
// refresh. Gives the session with the new tokens and expiry, or: SignedOut
// for 400 and 401 (refused), ServerTrouble for 5xx, NoNetwork when no status
// arrived, Other for an unreadable answer or any other status ("token refresh
// 403 Forbidden"). Stores and logs nothing.
ApiResult<Session> request_refresh(const Session& session);

}  // namespace qv

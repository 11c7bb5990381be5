// Sign-in through the browser with a link code and a confirm code, sign-out,
// and the account shown on the pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class Ctx;

// Seconds between two polls, and how long a sign-in may wait for approval.
inline constexpr std::uint64_t SIGN_IN_POLL_MS = 3'000;
inline constexpr std::uint64_t SIGN_IN_DEADLINE_MS = 600'000;

// 16 bytes from the kernel's entropy source shaped as a version-4 UUID,
// written as 32 lower-case hex digits. Fails only when no entropy is to be had.
Result<std::string> make_link_code();

// "3F9-A0C" for a link code beginning 3f9a0c.
std::string confirm_code(std::string_view link_code);

// Starts a sign-in (browser page, confirm code, poll task) unless one runs.
// Returns at once.
void start_sign_in(const std::shared_ptr<Ctx>& ctx);

// The poll task of one sign-in: asks the service every 3 s (sooner when
// SIGN_IN_WAKE is signalled) for up to 10 minutes whether the code was
// approved, stores the session it gets, and always ends the sign-in
// (confirm code cleared, signing_in cleared, status line, tray menu).
void sign_in_poll(const std::shared_ptr<Ctx>& ctx, std::string link_code);

// Fetches /api/me into UiState.account; a failure is logged and keeps the
// last account.
void refresh_account(Ctx& ctx);

// Removes the session and the account, empties the lessons list.
void sign_out_now(Ctx& ctx);

}  // namespace qv

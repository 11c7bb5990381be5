// Self-update: the schedule, one check, and the notes that say what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class Ctx;

// Seconds between the end of one scheduled check and the start of the next.
inline constexpr std::uint64_t UPDATE_INTERVAL_SECS = 21600;

// What a unit test puts in place of the built-in key, the system's
// certificate authorities, the running program's path and the download's
// and the new version's limits.
struct UpdaterSeams {
    std::optional<std::string> pubkey;
    std::string ca_file;
    std::optional<std::string> running_program;
    std::optional<std::uint64_t> min_download_rate;  // bytes per second
    std::optional<std::chrono::milliseconds> rate_window;
    std::optional<std::chrono::milliseconds> probe_limit;
};

// QUORVELLA_UPDATE_URL when set and valid UTF-8 (even empty), else the
// service's own manifest address.
std::string update_endpoint();

// QUORVELLA_UPDATE_DELAY_SECS, default 20.
std::uint64_t update_first_delay_secs();

// Logs "update: {text}", keeps the text as the last note and, for a check the
// user asked for, shows it as the status line.
void set_update_note(Ctx& ctx, bool user_started, const std::string& text);

// One check, on the calling thread. Does nothing once an update waits for a
// restart, and ends at once while another check runs (a check the user asked
// for then shows the running check's last note). Empties the downloads
// folder before it looks for an update.
void update_check(const std::shared_ptr<Ctx>& ctx, bool user_started);
void update_check(const std::shared_ptr<Ctx>& ctx, bool user_started, const UpdaterSeams& seams);

// At start: a copy of the per-user install that finds the desktop entry
// describing something else (an earlier version) rewrites it and logs
// "desktop entry: updated". Any other copy, or no entry, leaves it alone.
void refresh_desktop_entry(Ctx& ctx, const std::filesystem::path& running_program);

// Starts one update check as a task of its own; user_started checks also
// show their outcome as the status line.
void start_update_check(const std::shared_ptr<Ctx>& ctx, bool user_started);

// The background task: the first check after the delay, then one every
// UPDATE_INTERVAL_SECS after the previous one ended. Never returns.
void update_schedule(const std::shared_ptr<Ctx>& ctx);

// The schedule's loop with the check given, for `rounds` checks (tests).
void run_update_schedule(const std::function<void()>& check, std::uint64_t rounds);

}  // namespace qv

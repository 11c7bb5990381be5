// The lessons poller: follows the teacher's recent lessons, keeps the list
// for the pages and the tray menu, and tells the teacher when one is ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "records/records.h"

namespace qv {

class Ctx;

// Waits between cycles: while a lesson is being made, and otherwise.
inline constexpr std::uint64_t LESSONS_BUSY_MS = 5'000;
inline constexpr std::uint64_t LESSONS_IDLE_MS = 30'000;
// The account is fetched again at most this often while one is shown.
inline constexpr std::uint64_t ACCOUNT_REFRESH_MS = 1'800'000;
// Limit of the whole fetch: request, reading and parsing.
inline constexpr std::chrono::milliseconds RECENT_LIMIT{60'000};
// Ready notifications remembered across restarts, newest kept.
inline constexpr std::size_t NOTIFIED_KEEP = 50;
// A queued lesson older than this no longer counts as being made.
inline constexpr std::int64_t QUEUED_STALE_SECS = 1801;

// Seconds since 1970 of a service time stamp, read from its first 19 bytes
// ("2024-05-01T10:00:00", the rest ignored, always taken as UTC); nothing
// when shorter or when a field is not an integer.
std::optional<std::int64_t> created_at_secs(std::string_view created_at);

// True while some lesson of the list is still being made: any status but
// "done", "failed" and a "queued" lesson at least QUEUED_STALE_SECS old.
bool any_in_progress(const std::vector<Lesson>& lessons, std::int64_t now_secs);

// The notification's heading: "Your edited version is ready" for an edited
// version, else "Your video is ready".
std::string ready_heading(const Lesson& lesson);

// Posts the ready notification; a click on it shows the lesson in the main
// window. Returns at once; a failure to post is dropped.
void notify_lesson_ready(const std::shared_ptr<Ctx>& ctx, const std::string& heading,
                         const std::string& title, const std::string& lesson_id);

// The poller's own memory, for the life of the task.
class LessonsPoller {
  public:
    explicit LessonsPoller(std::shared_ptr<Ctx> ctx);

    // One cycle: the account now and then, the fetch, ready lessons, the
    // list. Answers how long to wait before the next.
    std::uint64_t cycle();

    // A cycle, then the wait (cut short by LESSONS_WAKE). True when woken.
    bool run_once();

  private:
    void refresh_account_when_due();
    std::size_t list_length();
    void take_list(std::vector<Lesson> lessons);
    bool is_ready(const Lesson& lesson, bool was_loaded, const std::optional<std::string>& prev);

    std::shared_ptr<Ctx> ctx_;
    std::map<std::string, std::string> last_status_;
    std::optional<std::uint64_t> account_fetched_at_;
};

// The task body: cycles until the process ends.
[[noreturn]] void lessons_poll(std::shared_ptr<Ctx> ctx);

}  // namespace qv

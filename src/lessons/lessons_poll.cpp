/*
 * Keeps the list of recent lessons up to date and announces videos that have become ready. A
 * poller runs one cycle after another on one thread: it refreshes the account when due, fetches
 * the list, compares each lesson with the status seen before, publishes the list to the UI state
 * and then sleeps. The sleep is shorter while a lesson is in progress and is given LESSONS_WAKE as
 * its wake. Ids already announced are kept in the saved state, so a restart does not announce them
 * again.
 */
#include "lessons/lessons_poll.h"

#include <algorithm>
#include <utility>

#include "api/http_client.h"
#include "api/requests.h"
#include "api/session.h"
#include "api/sign_in.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/wake.h"
#include "context/ctx.h"

namespace qv {

namespace {

// A field of a time stamp: an optional sign, then digits only.
std::optional<std::int64_t> field_at(std::string_view text, std::size_t from, std::size_t length) {
    // substr throws when `from` lies beyond the end; created_at_secs checks the length first.
    // Fields have at most four characters, so the value cannot overflow.
    std::string_view field = text.substr(from, length);
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;  // also every byte of a multi-byte character
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; a
// month outside 1..12 carries into the year.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Month 13 carries 1 and becomes month 1 of the next year; month 0 carries -1 and becomes
    // month 12 of the year before.
    const std::int64_t carry = (m - 1 >= 0 ? m - 1 : m - 12) / 12;  // floored
    y += carry;
    m -= 12 * carry;
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March: the month term gives 0 for March, 31 for April and 61 for May.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// GET /api/jobs/recent within RECENT_LIMIT, read and parsed.
ApiResult<std::vector<Lesson>> fetch_recent(const Session& session, std::size_t limit) {
    Clock& clock = process_clock();
    const std::uint64_t deadline = clock.mono_ms() + RECENT_LIMIT.count();
    const auto timed_out = [&] { return clock.mono_ms() >= deadline; };
    ApiResult<HttpResponse> answer = api_get(
        session.access_token, "/api/jobs/recent?limit=" + std::to_string(limit), RECENT_LIMIT);
    if (!answer) {
        // A request that ran out of time can look like a missing network. Past the deadline it is
        // reported as a timeout instead.
        if (answer.error().kind == ApiError::Kind::NoNetwork && timed_out()) {
            return ApiError::other("recent: timed out");
        }
        return answer.error();
    }
    Result<std::string> bytes = answer->read_all();
    if (!bytes) {
        if (timed_out()) {
            return ApiError::other("recent: timed out");
        }
        return api_error_from_transport(fail(bytes.error()));
    }
    Result<std::vector<Lesson>> lessons = read_lessons(*bytes);
    if (!lessons) {
        return api_error_from_transport(fail(lessons.error()));
    }
    // A service that answers more than was asked must not grow the pages' list
    // beyond what they draw, nor outrun the notified ids kept in the state.
    std::vector<Lesson> kept = std::move(lessons).value();
    if (kept.size() > limit) {
        kept.resize(limit);
    }
    return kept;
}

}  // namespace

// Reads the fields at fixed positions and does not look at the separators or at anything after the
// seconds, so the result takes the written time as UTC. "1970-01-02T00:00:01" gives 86401.
std::optional<std::int64_t> created_at_secs(std::string_view created_at) {
    if (created_at.size() < 19) {
        return std::nullopt;
    }
    const auto year = field_at(created_at, 0, 4);
    const auto month = field_at(created_at, 5, 2);
    const auto day = field_at(created_at, 8, 2);
    const auto hour = field_at(created_at, 11, 2);
    const auto minute = field_at(created_at, 14, 2);
    const auto second = field_at(created_at, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
}

bool any_in_progress(const std::vector<Lesson>& lessons, std::int64_t now_secs) {
    return std::any_of(lessons.begin(), lessons.end(), [now_secs](const Lesson& lesson) {
        if (lesson.status == "done" || lesson.status == "failed") {
            return false;
        }
        // A status other than done, failed and queued counts as in progress, so one unknown to
        // this code keeps the polling fast.
        if (lesson.status != "queued") {
            return true;
        }
        const auto created = lesson.created_at ? created_at_secs(*lesson.created_at) : std::nullopt;
        // A lesson queued for too long no longer counts, or it would keep the short interval going
        // for good. Without a readable time it is taken as fresh.
        return !created || now_secs - *created < QUEUED_STALE_SECS;
    });
}

std::string ready_heading(const Lesson& lesson) {
    return lesson.version && lesson.version->edit_of ? "Your edited version is ready"
                                                     : "Your video is ready";
}

void notify_lesson_ready(const std::shared_ptr<Ctx>& ctx, const std::string& heading,
                         const std::string& title, const std::string& lesson_id) {
    shell::Notification notification;
    notification.app_id = "com.quorvella.desktop";
    notification.title = heading;
    notification.body = title;
    notification.sound = true;
    // A weak reference, so that a notification waiting for a click does not keep the context
    // alive.
    std::weak_ptr<Ctx> weak = ctx;
    ctx->app.notify(notification, [weak, lesson_id](shell::NotificationResponse response) {
        if (response != shell::NotificationResponse::Clicked &&
            response != shell::NotificationResponse::ActionButton) {
            return;
        }
        if (auto c = weak.lock()) {
            report_show_lesson(*c, lesson_id);
        }
    });
}

LessonsPoller::LessonsPoller(std::shared_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}

void LessonsPoller::refresh_account_when_due() {
    Ctx& ctx = *ctx_;
    if (!is_signed_in(ctx)) {
        return;
    }
    const bool have_account = ctx.ui.lock()->account.has_value();
    Clock& clock = process_clock();
    // Without an account the age does not matter and each cycle tries again.
    if (have_account && account_fetched_at_ &&
        clock.mono_ms() - *account_fetched_at_ <= ACCOUNT_REFRESH_MS) {
        return;
    }
    refresh_account(ctx);
    // Stamped whatever the outcome, so while an old account is still held a failed refresh waits
    // for the next due time.
    account_fetched_at_ = clock.mono_ms();
}

// The longer list is fetched only while the main window is visible. If visibility cannot be told,
// the short one is used.
std::size_t LessonsPoller::list_length() {
    shell::Shell& app = ctx_->app;
    if (!app.window_exists("main")) {
        return 5;
    }
    const Result<bool> visible = app.is_visible("main");
    return visible && *visible ? 50 : 5;
}

// True only for a change to done seen while running: the first list loaded announces nothing, and
// a lesson that was already done or failed stays silent. A lesson first seen as done after that
// does count, unless its id is among the notified ones.
bool LessonsPoller::is_ready(const Lesson& lesson, bool was_loaded,
                             const std::optional<std::string>& prev) {
    if (lesson.status != "done" || !was_loaded) {
        return false;
    }
    if (prev && (*prev == "done" || *prev == "failed")) {
        return false;
    }
    auto state = ctx_->state.lock();
    const auto& notified = state->notified;
    return std::find(notified.begin(), notified.end(), lesson.id) == notified.end();
}

void LessonsPoller::take_list(std::vector<Lesson> lessons) {
    Ctx& ctx = *ctx_;
    // Read once before the loop, since the flag is set at the end and the whole list must be
    // judged by the same value.
    const bool was_loaded = ctx.ui.lock()->lessons_loaded;
    for (const Lesson& lesson : lessons) {
        std::optional<std::string> prev;
        if (auto seen = last_status_.find(lesson.id); seen != last_status_.end()) {
            // Stores the new status and takes out the old one in one step. This happens before
            // is_ready decides, so the status is recorded for silent lessons too.
            prev = std::exchange(seen->second, lesson.status);
        } else {
            last_status_.emplace(lesson.id, lesson.status);
        }
        if (!is_ready(lesson, was_loaded, prev)) {
            continue;
        }
        log(ctx,
            "lesson ready: " + log_excerpt(lesson.title) + " (" + log_excerpt(lesson.id) + ")");
        {
            // The id is saved before the notification is shown, so a stop in between loses one
            // notification but does not repeat it.
            auto state = ctx.state.lock();
            auto& notified = state->notified;
            notified.push_back(lesson.id);
            // The oldest ids sit in front and are dropped first.
            if (notified.size() > NOTIFIED_KEEP) {
                notified.erase(notified.begin(),
                               notified.end() - static_cast<std::ptrdiff_t>(NOTIFIED_KEEP));
            }
            state.save();
        }
        notify_lesson_ready(ctx_, ready_heading(lesson), lesson.title, lesson.id);
        ctx.ui.lock()->lesson_ready = true;
    }
    {
        auto ui = ctx.ui.lock();
        // Moved only after the loop, which still reads the lessons. List, loaded flag and error
        // change under one lock, so readers see them together.
        ui->lessons = std::move(lessons);
        ui->lessons_loaded = true;
        ui->lessons_error.reset();
    }
    report_menu_changed(ctx);
}

std::uint64_t LessonsPoller::cycle() {
    Ctx& ctx = *ctx_;
    refresh_account_when_due();
    const std::optional<Session> session = ctx_session(ctx);
    if (!session) {
        return LESSONS_IDLE_MS;
    }
    ApiResult<std::vector<Lesson>> fetched = fetch_recent(*session, list_length());
    if (fetched) {
        std::vector<Lesson> lessons = std::move(fetched).value();
        // Worked out before the list is moved away in the next step.
        const bool busy = any_in_progress(lessons, static_cast<std::int64_t>(unix_now_secs()));
        take_list(std::move(lessons));
        return busy ? LESSONS_BUSY_MS : LESSONS_IDLE_MS;
    }
    if (fetched.error().kind == ApiError::Kind::SignedOut) {
        // Only the session that was refused: a sign-in meanwhile stays.
        drop_invalid_session(ctx, &session->refresh_token);
        return LESSONS_IDLE_MS;
    }
    log(ctx, "recent lessons: " + fetched.error().to_string());
    // The lessons fetched earlier stay in place; only the error text is added.
    ctx.ui.lock()->lessons_error = "Could not reach " + std::string(SERVICE_HOST);
    return LESSONS_IDLE_MS;
}

bool LessonsPoller::run_once() {
    // The idle interval applies when the cycle ends without giving a value, so a failure does not
    // lead to polling without a pause.
    std::uint64_t wait = LESSONS_IDLE_MS;
    run_guarded("lessons poll", [&] { wait = cycle(); });
    return process_clock().sleep_ms(wait, &LESSONS_WAKE);
}

// Does not return, so it needs a thread of its own. The poller lives as long as the loop, which
// keeps the seen statuses from one cycle to the next.
void lessons_poll(std::shared_ptr<Ctx> ctx) {
    LessonsPoller poller(std::move(ctx));
    for (;;) {
        poller.run_once();
    }
}

}  // namespace qv

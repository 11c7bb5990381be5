/*
 * Drives LessonsPoller one cycle at a time against a fake service, a fake shell and a hand-moved
 * clock. A test sets the next answer of the lessons route, calls cycle(), and then reads the
 * outcome from ctx->ui, ctx->state, the shell's notifications or the log. A poller's first
 * successful fetch only records what it finds, so a test that expects a notification needs at
 * least two cycles. The poller is given ctx when it is built, so it must be created after the last
 * make(), which replaces ctx. The age rule for queued lessons is tested apart, on plain values.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "lessons/lessons_poll.h"
#include "store/state.h"

namespace qv {
namespace {

using testing::FakeService;
using testing::FakeShell;
using testing::log_texts;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;
using Response = shell::NotificationResponse;

// 2023-11-14T22:13:20Z, the fake clock's wall time at start.
constexpr std::int64_t kNow = 1'700'000'000;

// The second field is built from the token as well, so the sessions for "acc", "other" and "newer"
// differ and a test can tell which one is stored by comparing them whole.
Session test_session(const std::string& token = "acc") {
    return {token, "ref-" + token, 4'000'000'000, "https://auth.example", "k", "t@example.org"};
}

// Nothing is escaped, so id and status must hold no quotes or backslashes. The extra text is
// pasted in after pct as it stands and has to begin with its own comma.
std::string lesson(const std::string& id, const std::string& status,
                   const std::string& extra = {}) {
    return R"({"id":")" + id + R"(","title":"Title )" + id + R"(","status":")" + status +
           R"(","pct":0)" + extra + "}";
}

// The size is 1 only while out holds just the opening bracket, so the first lesson gets no comma
// and later ones do. No lessons give "[]".
std::string list(std::initializer_list<std::string> lessons) {
    std::string out = "[";
    for (const auto& l : lessons) {
        out += (out.size() > 1 ? "," : "") + l;
    }
    return out + "]";
}

// Member order matters here. installed refers to clock and api reads service.base(), so both must
// come after what they use. inline_tasks is last and is therefore destroyed first, while the
// context, the service and the shell still exist.
struct PollerTest : ::testing::Test {
    ManualClock clock;
    ScopedClock installed{clock};
    TempDir dir;
    FakeShell shell;
    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};
    std::shared_ptr<Ctx> ctx;
    // Guards recent and recent_status, which answer() writes and the route's handler reads.
    std::mutex mutex;
    std::string recent = "[]";
    int recent_status = 200;

    // Runs spawned work on the caller's thread before the spawn returns. Whatever a cycle spawns
    // is therefore finished when cycle() returns, and the tests can check results without waiting.
    struct InlineTasks {
        InlineTasks() {
            replace_task_spawner([](std::string, std::function<void()> work) { work(); });
        }
        ~InlineTasks() { replace_task_spawner({}); }
    } inline_tasks;

    PollerTest() {
        // LESSONS_WAKE is shared by the tests in this program. A wake-up left over from an earlier
        // test would end this test's first wait early, so it is taken here.
        LESSONS_WAKE.take();
        State state;
        state.session = test_session();
        make(std::move(state));
        // The handler looks at recent when a request arrives, not when the route is set, so
        // answer() between two cycles is enough to change the next reply.
        service.on("GET", "/api/jobs/recent", [this](const FakeService::Request&) {
            std::lock_guard lock(mutex);
            return FakeService::Answer{recent_status, recent};
        });
        service.on("GET", "/api/me", {{200, R"({"email":"t@example.org"})"}});
    }

    // The item with the id "status" is created before the context that is given the same id. Tests
    // that need another starting state call this again, which leaves the constructor's context
    // behind.
    void make(State state) {
        shell.create_persistent_item({shell::MenuEntry::Kind::Persistent, "status", "Starting…"});
        ctx = qv::testing::make_wired_ctx(shell, dir.path(), std::nullopt, "status",
                                          std::move(state));
        shell.manage(ctx);
    }

    void answer(std::string body, int status = 200) {
        std::lock_guard lock(mutex);
        recent = std::move(body);
        recent_status = status;
    }

    std::vector<std::string> lines() { return log_texts(dir.path()); }
    std::vector<std::string> notified() { return ctx->state.lock()->notified; }
    // Reads the state back from disk, while notified() looks at the one in memory. Checking both
    // shows that an id was saved and not only remembered.
    std::vector<std::string> saved_notified() { return load_state(dir.path()).notified; }
};

// Lesson A is done from the start and stays silent, while B is seen as queued first and is
// announced when it turns done.
TEST_F(PollerTest, FirstFetchOnlyRecordsThenQueuedToDoneNotifiesOnce) {
    LessonsPoller poller(ctx);
    answer(list({lesson("A", "done"), lesson("B", "queued")}));
    poller.cycle();
    EXPECT_TRUE(shell.notifications.empty());
    EXPECT_TRUE(ctx->ui.lock()->lessons_loaded);
    EXPECT_FALSE(ctx->ui.lock()->lesson_ready);

    answer(list({lesson("A", "done"), lesson("B", "done")}));
    poller.cycle();
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].title, "Your video is ready");
    EXPECT_EQ(shell.notifications[0].body, "Title B");
    EXPECT_EQ(shell.notifications[0].app_id, "com.quorvella.desktop");
    EXPECT_EQ(lines().back(), "lesson ready: Title B (B)");
    EXPECT_EQ(notified(), std::vector<std::string>{"B"});
    EXPECT_EQ(saved_notified(), std::vector<std::string>{"B"});
    EXPECT_TRUE(ctx->ui.lock()->lesson_ready);
    EXPECT_EQ(ctx->ui.lock()->lessons.size(), 2u);

    // The same answer again: B was already done at the fetch before and its id is among the
    // notified ones, so the count stays at 1.
    poller.cycle();
    EXPECT_EQ(shell.notifications.size(), 1u);
}

// U+2028 is a line separator, so written raw into the log, the rest of the title could be taken
// for an entry of its own. The title must come out escaped, cut, and on a single line.
TEST_F(PollerTest, AReadyLessonWithALongForgingTitleStaysOneShortLine) {
    const std::string forged =
        "Q\u2028"
        "1700000000 signed out";
    const std::string title = forged + std::string(10'000, 'x');
    // json::array keeps the outer level a list. The braces inside hold pairs that begin with a
    // string, which the library turns into an object.
    const auto json = [&](const std::string& status) {
        return nlohmann::json::array(
                   {{{"id", "L"}, {"title", title}, {"status", status}, {"pct", 0}}})
            .dump();
    };
    LessonsPoller poller(ctx);
    answer(json("queued"));
    poller.cycle();
    const std::size_t before = lines().size();
    answer(json("done"));
    poller.cycle();

    // The forged part is 25 bytes but 23 characters, as U+2028 takes three bytes in UTF-8, hence
    // the "- 2". That leaves 300 - 1 - 23 = 276 times x before the ellipsis. The escape counts as
    // one character towards the 300, although it is written with six.
    const auto after = lines();
    ASSERT_EQ(after.size(), before + 1);
    // 300 characters of the title: the forged part, x up to 299, "…".
    const std::string shown = "Q\\u20281700000000 signed out" +
                              std::string(300 - 1 - (forged.size() - 2), 'x') + "\u2026";
    EXPECT_EQ(after.back(), "lesson ready: " + shown + " (L)");
}

// Each case makes three fetches: an empty one, one with the earlier status, and one where X is
// done. A lesson that was failed before is not announced, and neither is one whose id is already
// stored as notified. One never seen before is.
TEST_F(PollerTest, ReadyRuleByTheStatusSeenBefore) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // lessons of the second fetch, before "X" turns done
        std::vector<std::string> notified;
        bool notifies;
    };
    const std::vector<Case> cases = {
        {"queued then done", {lesson("X", "queued")}, {}, true},
        {"making then done", {lesson("X", "rendering")}, {}, true},
        {"failed then done", {lesson("X", "failed")}, {}, false},
        {"first seen done later", {}, {}, true},
        {"first seen done but notified before", {}, {"X"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.session = test_session();
        state.notified = c.notified;
        make(std::move(state));
        // The shell outlives the case, unlike the context and the poller, so its notifications
        // have to be emptied by hand.
        shell.notifications.clear();
        LessonsPoller poller(ctx);
        answer("[]");
        poller.cycle();  // the first fetch only records
        // The lessons are joined without commas, so a case may list at most one here.
        std::string before = "[";
        for (const auto& l : c.before)
            before += l;
        answer(before + "]");
        poller.cycle();
        answer(list({lesson("X", "done")}));
        poller.cycle();
        EXPECT_EQ(shell.notifications.size(), c.notifies ? 1u : 0u);
    }
}

// The state starts full with old0 to old49. Adding N makes 51, so old0 is dropped from the front
// and N stands at the back.
TEST_F(PollerTest, KeepsTheNewestFiftyNotifiedIds) {
    State state;
    state.session = test_session();
    for (int i = 0; i < 50; ++i)
        state.notified.push_back("old" + std::to_string(i));
    make(std::move(state));
    LessonsPoller poller(ctx);
    answer(list({lesson("N", "queued")}));
    poller.cycle();
    answer(list({lesson("N", "done")}));
    poller.cycle();
    const auto ids = saved_notified();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "old1");
    EXPECT_EQ(ids.back(), "N");
}

// The heading depends on edit_of inside version. A version that only names a format still gets the
// plain heading.
TEST_F(PollerTest, HeadingNamesAnEditedVersion) {
    const auto heading_of = [](const std::string& extra) {
        auto read = read_lessons(list({lesson("A", "done", extra)}));
        EXPECT_TRUE(read.ok()) << read.error();
        return ready_heading(read->at(0));
    };
    EXPECT_EQ(heading_of(R"(,"version":{"edit_of":"A0"})"), "Your edited version is ready");
    EXPECT_EQ(heading_of(R"(,"version":{"format":"mp4"})"), "Your video is ready");
    EXPECT_EQ(heading_of(""), "Your video is ready");
}

// Notifications follow the order of the list, so index 0 belongs to A and index 1 to B. Closing
// A's must neither open a window nor leave an id in pending_select.
TEST_F(PollerTest, AClickShowsTheLessonInTheMainWindowAndACloseDoesNothing) {
    LessonsPoller poller(ctx);
    answer(list({lesson("A", "queued"), lesson("B", "queued")}));
    poller.cycle();
    answer(list({lesson("A", "done"), lesson("B", "done")}));
    poller.cycle();
    ASSERT_EQ(shell.notifications.size(), 2u);

    shell.respond_to_notification(0, Response::Closed);
    EXPECT_FALSE(shell.window_exists("main"));
    EXPECT_FALSE(ctx->ui.lock()->pending_select);

    shell.respond_to_notification(1, Response::Clicked);
    EXPECT_TRUE(shell.window_exists("main"));
    EXPECT_EQ(ctx->ui.lock()->pending_select, "B");
}

TEST_F(PollerTest, AsksForFiftyOnlyWhileTheMainWindowIsShown) {
    LessonsPoller poller(ctx);
    // Earlier requests are cleared first, so the query returned belongs to this cycle. "none"
    // makes a missing request show up as a readable mismatch.
    const auto limit_asked = [&] {
        service.clear_requests();
        poller.cycle();
        for (const auto& r : service.requests()) {
            if (r.path == "/api/jobs/recent")
                return r.query;
        }
        return std::string("none");
    };
    EXPECT_EQ(limit_asked(), "limit=5");
    shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(shell.create_window(main).ok());
    EXPECT_EQ(limit_asked(), "limit=50");
    // A hidden window still exists, so the poller has to go by whether it is shown.
    ASSERT_TRUE(shell.hide("main").ok());
    EXPECT_EQ(limit_asked(), "limit=5");
}

// The service sends 120 lessons whatever limit was asked, so the cut to 5 or 50 has to happen in
// the poller, which keeps the front of the list.
TEST_F(PollerTest, KeepsNoMoreLessonsThanAskedAndNotifiesOnlyThose) {
    const auto answer_of = [](int count, const std::string& status) {
        std::string out = "[";
        for (int i = 0; i < count; ++i) {
            out += (i ? "," : "") + lesson("L" + std::to_string(i), status);
        }
        return out + "]";
    };
    struct Case {
        bool main_shown;
        std::size_t kept;
    };
    for (const Case c : {Case{false, 5}, Case{true, 50}}) {
        SCOPED_TRACE(c.kept);
        State state;
        state.session = test_session();
        make(std::move(state));
        shell.notifications.clear();
        if (c.main_shown) {
            shell::WindowSpec main;
            main.label = "main";
            ASSERT_TRUE(shell.create_window(main).ok());
        }
        LessonsPoller poller(ctx);
        answer(answer_of(120, "queued"));
        poller.cycle();
        {
            auto ui = ctx->ui.lock();
            ASSERT_EQ(ui->lessons.size(), c.kept);
            EXPECT_EQ(ui->lessons.front().id, "L0");
            EXPECT_EQ(ui->lessons.back().id, "L" + std::to_string(c.kept - 1));
        }
        // Every one of the 120 turns done: only the kept ones are announced,
        // so the notified ids always cover the list and none repeats later.
        answer(answer_of(120, "done"));
        poller.cycle();
        EXPECT_EQ(shell.notifications.size(), c.kept);
        EXPECT_EQ(ctx->ui.lock()->lessons.size(), c.kept);
        // Going from queued to done once more would count as news, so only the stored ids hold the
        // repeat back. That works because the longest list, 50, is no longer than the 50 ids that
        // are kept.
        answer(answer_of(120, "queued"));
        poller.cycle();
        answer(answer_of(120, "done"));
        poller.cycle();
        EXPECT_EQ(shell.notifications.size(), c.kept);
        if (c.main_shown) {
            ASSERT_TRUE(shell.close("main").ok());
        }
    }
}

// The limit is inclusive: 21:43:20 is exactly 1800 seconds before kNow and still counts, while one
// second more does not. A time that is missing, unreadable or in the future counts as in progress.
TEST(LessonsAge, QueuedLessonsCountAsMakingForHalfAnHour) {
    struct Case {
        const char* name;
        std::optional<std::string> created_at;
        bool in_progress;
    };
    const std::vector<Case> cases = {
        {"1800 s old", "2023-11-14T21:43:20Z", true},
        {"1801 s old", "2023-11-14T21:43:19.5Z", false},
        {"in the future", "2023-11-14T23:00:00Z", true},
        {"missing", std::nullopt, true},
        {"not a time stamp", "yesterday at noon!!", true},
        {"too short", "2023-11-14T21:43", true},
        // Read as UTC: honoured, the offset would make it 2.5 hours old.
        {"offset east of UTC", "2023-11-14T21:43:20+02:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lesson queued{"Q", "T", "queued"};
        queued.created_at = c.created_at;
        EXPECT_EQ(any_in_progress({queued}, kNow), c.in_progress);
    }
    EXPECT_EQ(created_at_secs("1970-01-01T00:00:00"), 0);
    // The day after 29 February 2000 checks the leap day: 11,017 days of 86,400 seconds. A space
    // is accepted in place of the T.
    EXPECT_EQ(created_at_secs("2000-03-01 00:00:00"), 951'868'800);
    EXPECT_EQ(created_at_secs("2é24-05-01T10:00:00"), std::nullopt);

    // Only done and failed end a lesson here. A status such as "uploading" counts as in progress,
    // even with no creation time.
    const Lesson done{"D", "T", "done"}, failed{"F", "T", "failed"}, other{"O", "T", "uploading"};
    EXPECT_FALSE(any_in_progress({}, kNow));
    EXPECT_FALSE(any_in_progress({done, failed}, kNow));
    EXPECT_TRUE(any_in_progress({done, other}, kNow));
}

// The value cycle() returns is the wait before the next one. A single lesson being made is enough
// for the short wait, and a failed one no longer counts.
TEST_F(PollerTest, WaitsFiveSecondsWhileALessonIsMadeElseThirty) {
    LessonsPoller poller(ctx);
    answer(list({lesson("A", "done"), lesson("B", "rendering")}));
    EXPECT_EQ(poller.cycle(), LESSONS_BUSY_MS);
    answer(list({lesson("A", "done"), lesson("B", "failed")}));
    EXPECT_EQ(poller.cycle(), LESSONS_IDLE_MS);
}

// The first bad answer lacks a status and the second has a null pct. The good lesson beside the
// faulty one is not taken over either, and the list from the fetch before stays on show with an
// error.
TEST_F(PollerTest, AnUnreadableAnswerFailsTheWholeFetchAndKeepsTheList) {
    LessonsPoller poller(ctx);
    answer(list({lesson("A", "done")}));
    poller.cycle();
    for (const std::string& bad :
         {list({lesson("A", "done"), R"({"id":"B","title":"T","pct":0})"}),
          list({R"({"id":"B","title":"T","status":"done","pct":null})"})}) {
        SCOPED_TRACE(bad);
        answer(bad);
        EXPECT_EQ(poller.cycle(), LESSONS_IDLE_MS);
        EXPECT_EQ(lines().back().rfind("recent lessons: ", 0), 0u) << lines().back();
        // This lock ends with the loop pass, before the next cycle() needs the same data.
        auto ui = ctx->ui.lock();
        EXPECT_EQ(ui->lessons_error, "Could not reach quorvella.app");
        ASSERT_EQ(ui->lessons.size(), 1u);
        EXPECT_EQ(ui->lessons[0].id, "A");
    }
    answer(list({lesson("A", "done")}));
    poller.cycle();
    EXPECT_FALSE(ctx->ui.lock()->lessons_error);
}

TEST_F(PollerTest, AFetchThatTakesSixtySecondsTimesOut) {
    service.on("GET", "/api/jobs/recent", {{.hang = true}});
    LessonsPoller poller(ctx);
    std::thread fetch([&] { poller.cycle(); });
    // Waits in real time, about ten seconds at the least before giving up, until the request has
    // reached the service. Moving the clock earlier could put the jump before the start of the
    // fetch, and it would not count towards the timeout.
    for (int i = 0; i < 10'000 && service.count("GET", "/api/jobs/recent") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock.advance(60'000);
    fetch.join();
    EXPECT_EQ(lines().back(), "recent lessons: recent: timed out");
    EXPECT_EQ(ctx->ui.lock()->lessons_error, "Could not reach quorvella.app");
}

// The wake-up arrives while no one is waiting yet. It has to be kept until the wait after the
// fetch, where run_once() reports it by returning true.
TEST_F(PollerTest, AWakeDuringAFetchEndsTheFollowingWaitAtOnce) {
    service.on("GET", "/api/jobs/recent", [](const FakeService::Request&) {
        LESSONS_WAKE.notify();
        return FakeService::Answer{200, "[]"};
    });
    LessonsPoller poller(ctx);
    const auto before = clock.mono_ms();
    EXPECT_TRUE(poller.run_once());
    EXPECT_LT(clock.mono_ms() - before, LESSONS_BUSY_MS);
    service.on("GET", "/api/jobs/recent", {{200, "[]"}});
    EXPECT_FALSE(poller.run_once());  // the wake-up was used
}

TEST_F(PollerTest, RefreshesTheAccountAtMostEveryHalfHourOnceOneIsShown) {
    // Two refusals leave the account empty, so the third cycle still asks and gets one. From then
    // on the interval applies: nothing at exactly ACCOUNT_REFRESH_MS, a new request one
    // millisecond later.
    service.on("GET", "/api/me", {{404, "{}"}, {404, "{}"}, {200, R"({"email":"t@example.org"})"}});
    LessonsPoller poller(ctx);
    poller.cycle();
    poller.cycle();
    poller.cycle();  // no account yet: every cycle asks
    EXPECT_EQ(service.count("GET", "/api/me"), 3u);
    ASSERT_TRUE(ctx->ui.lock()->account);
    clock.advance(ACCOUNT_REFRESH_MS);
    poller.cycle();
    EXPECT_EQ(service.count("GET", "/api/me"), 3u);
    clock.advance(1);
    poller.cycle();
    EXPECT_EQ(service.count("GET", "/api/me"), 4u);
}

TEST_F(PollerTest, NobodySignedInMakesNoRequest) {
    make({});
    LessonsPoller poller(ctx);
    EXPECT_EQ(poller.cycle(), LESSONS_IDLE_MS);
    EXPECT_TRUE(service.requests().empty());
}

// A 401 drops the session and the list and resets lessons_loaded. The same poller must then treat
// the next account's first fetch as a recording one, or O1 and O2 would both be announced.
TEST_F(PollerTest, ARefusedSessionSignsOutAndTheNextAccountsFirstFetchNotifiesNothing) {
    LessonsPoller poller(ctx);
    answer(list({lesson("A", "queued")}));
    poller.cycle();
    answer("{}", 401);
    poller.cycle();
    EXPECT_FALSE(ctx->state.lock()->session);
    EXPECT_EQ(lines().back(), "session no longer valid; signed out");
    {
        auto ui = ctx->ui.lock();
        EXPECT_TRUE(ui->lessons.empty());
        EXPECT_FALSE(ui->lessons_loaded);
    }

    // Another teacher signs in on this computer; their lessons are all done.
    {
        // The block releases the state lock before the next cycle, which needs it to read the
        // session.
        auto state = ctx->state.lock();
        state->session = test_session("other");
        state.save();
    }
    answer(list({lesson("O1", "done"), lesson("O2", "done")}));
    poller.cycle();
    EXPECT_TRUE(shell.notifications.empty());
    EXPECT_TRUE(ctx->ui.lock()->lessons_loaded);
}

TEST_F(PollerTest, ARefusalKeepsASessionStoredWhileTheFetchWasOut) {
    // The session changes between the request and its refusal, so the 401 concerns a session that
    // is no longer the stored one. The handler takes the state lock, which works only if the
    // poller does not hold it during the fetch.
    service.on("GET", "/api/jobs/recent", [this](const FakeService::Request&) {
        ctx->state.lock()->session = test_session("newer");
        return FakeService::Answer{401, "{}"};
    });
    LessonsPoller poller(ctx);
    poller.cycle();
    EXPECT_EQ(ctx->state.lock()->session, test_session("newer"));
}

}  // namespace
}  // namespace qv

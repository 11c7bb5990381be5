/*
 * Checks how a lesson's title becomes a file name and how its video gets from the service onto the
 * disk under a name nobody else holds. The fixture points the download code at an in-process
 * service and a temporary folder through environment variables, and swaps the task spawner for one
 * whose threads it keeps. A test usually adds a lesson, scripts its answer, starts the download
 * and then calls join(), after which the record, the log, the folder and the shell's calls are
 * settled. The two name tests at the top need none of this and call the helpers directly.
 */
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "base/tasks.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/test_support.h"
#include "lessons/download_names.h"
#include "lessons/downloads.h"
#include "lessons/part_file.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::log_texts;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Answer = FakeService::Answer;

TEST(DownloadNames, FromTitles) {
    // 121 characters is one more than a name may hold. This string is also 242 bytes long, so it
    // breaks the byte limit as well, while latin_121 breaks only the character limit and ends as
    // 119 letters plus the "…", which makes 120.
    const std::string cyrillic_121 = [] {
        std::string text;
        for (int i = 0; i < 121; ++i)
            text += "\u0416";  // two bytes each
        return text;
    }();
    const std::string latin_121(121, 'a');
    const struct {
        std::string title;
        std::string name;
    } cases[] = {
        {"Math: Unit 1/2?", "Math- Unit 1-2-"},
        {"  ...Lesson..  ", "Lesson"},
        {"\"*<>|\\", "------"},
        {"...", "lesson"},
        {"", "lesson"},
        {" \u00a0\u3000 ", "lesson"},
        {". Lesson .", " Lesson "},  // white space the dots uncover stays
        {latin_121, std::string(119, 'a') + "\u2026"},
        {std::string(120, 'a'), std::string(120, 'a')},
        // 120 characters would be 240 bytes: cut on a character to 200 with the "…".
        {cyrillic_121,
         [] {
             // The "…" takes three bytes, so 98 letters give 98 * 2 + 3 = 199. One more letter
             // would give 201 and pass the limit of 200, which is why the result stops a byte
             // short of it.
             std::string text;
             for (int i = 0; i < 98; ++i)
                 text += "\u0416";
             return text + "\u2026";
         }()},
        {"Line\nbreak", "Line-break"},
        {"Line break\n", "Line break"},
        {"Tab\tinside\x7f", "Tab-inside-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string name = download_file_name(c.title);
        EXPECT_EQ(name, c.name);
        // The limit is in bytes, not characters, so it is checked for each title, including those
        // whose expected name is short.
        EXPECT_LE(name.size(), DOWNLOAD_NAME_BYTES);
    }
}

TEST(DownloadNames, PartFileAndMoveReplaceNothing) {
    testing::TempDir dir;
    const fs::path target = dir / "Lesson 3.mp4";
    // The part file is named after the target's stem but does not claim the target itself, so the
    // target can still be created by someone else below. The result carries an open descriptor
    // that the caller has to close; the test writes through the path instead.
    const Result<PartFile> part = create_part_file(target);
    ASSERT_TRUE(part) << part.error();
    ::close(part->fd);
    const std::string name = part->path.filename().string();
    EXPECT_EQ(name.size(), std::string("Lesson 3.12345678.part").size());
    EXPECT_TRUE(name.starts_with("Lesson 3.") && name.ends_with(".part")) << name;
    // "Lesson 3." is nine characters long, so the eight random digits start at index 9. They must
    // be lower-case hexadecimal.
    EXPECT_EQ(name.substr(9, 8).find_first_not_of("0123456789abcdef"), std::string::npos);

    write_file(part->path, "new");
    write_file(target, "theirs");
    const Result<Placed> refused = move_without_replacing(part->path, target);
    // A taken name is an ordinary outcome held in the result, not an error. Callers must look at
    // the value too, because a true result does not mean that the file was moved.
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, Placed::NameTaken);
    EXPECT_EQ(read_file(target), "theirs");
    // After a refusal the part file has to stay, since the same file is moved again below under
    // another name.
    EXPECT_TRUE(fs::exists(part->path));

    // A dangling link holds its name too.
    fs::create_symlink(dir / "nowhere", dir / "Link.mp4");
    // fs::exists follows links and answers false for a dangling one, so a check built on it alone
    // would offer "Link.mp4". The expected "(2)" shows that the link itself counts as an occupant.
    EXPECT_EQ(free_download_path(dir.path(), "Link", ".mp4", {}), dir / "Link (2).mp4");
    const Result<Placed> moved = move_without_replacing(part->path, dir / "Lesson 3 (2).mp4");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, Placed::Moved);
    EXPECT_EQ(read_file(dir / "Lesson 3 (2).mp4"), "new");
}

// Runs the download code against a real HTTP exchange and real threads, but on a clock moved by
// hand. The context comes from the base fixture and is made in SetUp, once the environment
// variables are in place.
struct DownloadsTest : testing::CtxTest {
    DownloadsTest() : testing::CtxTest({.data_folder = "data", .manual_clock = true}) {}

    // The order of these members matters: `api` calls service.base() and `where` reads `videos`
    // while they are being initialized, so each has to follow what it uses.
    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};
    fs::path videos = dir / "out";
    ScopedEnv where{"QUORVELLA_DOWNLOAD_DIR", videos.string()};
    std::mutex tasks_mutex;
    std::vector<std::thread> tasks;

    void SetUp() override {
        // The spawner is replaced before the context exists, so a task started from here on is
        // recorded and can be joined.
        record_tasks();
        make();
        // Without a session a download is refused before it starts. The first value, "acc-1", is
        // the one the service later sees in the Authorization header.
        ctx->state.lock()->session =
            Session{"acc-1", "ref-1", 4'000'000'000, "https://auth.example", "k", "t@x.org"};
    }
    void TearDown() override {
        // Destroying a std::thread that is still joinable ends the process, so the tasks are
        // joined first. The spawner is then emptied because its lambda holds a pointer to this
        // fixture.
        join();
        replace_task_spawner({});
    }
    void record_tasks() {
        // Runs the work on a real thread but keeps the handle, so that a test can wait for the
        // end. The lock is needed because a task may be started from a thread other than the
        // test's.
        replace_task_spawner([this](std::string, std::function<void()> work) {
            std::lock_guard lock(tasks_mutex);
            tasks.emplace_back(std::move(work));
        });
    }
    // Takes the threads out under the lock and waits for them without it, so a running task can
    // still start another one. A thread recorded during the wait stays in `tasks` for the next
    // join().
    void join() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(tasks_mutex);
            running.swap(tasks);
        }
        for (auto& t : running)
            t.join();
    }
    void add_lesson(const std::string& id, const std::string& title) {
        Lesson lesson;
        lesson.id = id;
        lesson.title = title;
        lesson.status = "done";
        ctx->ui.lock()->lessons.push_back(lesson);
    }
    // The last answer of a route repeats, so a single one also serves a lesson that is downloaded
    // again.
    void serve(const std::string& id, std::vector<Answer> answers) {
        service.on("GET", "/api/jobs/" + id + "/download", std::move(answers));
    }
    // at() throws for an id without a record. Where the record may be absent, has_record() has to
    // be asked first.
    DownloadState record(const std::string& id) { return ctx->ui.lock()->downloads.at(id); }
    bool has_record(const std::string& id) { return ctx->ui.lock()->downloads.contains(id); }
    std::vector<std::string> lines() { return log_texts(data); }
    // Directory iteration has no fixed order, so the names are sorted to compare as a list. The
    // order is by byte: "Lesson (2).mp4" comes before "Lesson.mp4" because a space sorts below a
    // dot. The folder must exist, or the iterator throws.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(videos)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// 200,003 bytes, with a different ending so that a file cut short or missing its last piece does
// not compare equal.
const std::string kVideo = std::string(200'000, 'v') + "end";

TEST_F(DownloadsTest, SavesTheVideoLogsAndNotifies) {
    add_lesson("L1", "Fractions: part 2");
    serve("L1", {{200, kVideo, {{"Content-Type", "video/mp4"}}}});
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    join();
    const fs::path saved = videos / "Fractions- part 2.mp4";
    EXPECT_EQ(read_file(saved), kVideo);
    // A finished record holds the path twice, no error and 100 percent.
    EXPECT_EQ(record("L1"), (DownloadState{saved.string(), std::nullopt, saved.string(), 100}));
    EXPECT_EQ(files(), std::vector<std::string>{"Fractions- part 2.mp4"});
    EXPECT_EQ(lines(), (std::vector<std::string>{"downloading L1 to " + saved.string(),
                                                 "saved " + saved.string()}));
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer acc-1");
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].title, "Saved to Videos \u203a Quorvella");
    EXPECT_EQ(shell.notifications[0].body, "Fractions: part 2");
    EXPECT_FALSE(shell.notifications[0].sound);
    // Drops the calls made so far, so that the next list holds only what the click causes.
    shell.take_calls();
    shell.respond_to_notification(0, shell::NotificationResponse::Clicked);
    EXPECT_EQ(shell.take_calls(), std::vector<std::string>{"reveal " + saved.string()});

    // Saved and still there: pressing again only shows it.
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    join();
    EXPECT_EQ(shell.take_calls(), std::vector<std::string>{"reveal " + saved.string()});
    // Still one request: the second press was answered from the record and the file on disk.
    EXPECT_EQ(service.count("GET", "/api/jobs/L1/download"), 1u);
}

TEST_F(DownloadsTest, ADownloadThatCannotGetAThreadFailsAndCanBeAskedAgain) {
    add_lesson("L1", "Fractions");
    serve("L1", {{200, kVideo, {{"Content-Type", "video/mp4"}}}});
    // Throws what std::thread throws when the system has no thread to give. The download must turn
    // it into a returned error and not let it escape.
    replace_task_spawner([](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    const Result<void> refused = download_lesson(ctx, "L1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot start a task: ")) << refused.error();
    // A record left behind would look like a running download, and a press during a running
    // download starts nothing, so the retry below depends on its removal.
    EXPECT_FALSE(ctx->ui.lock()->downloads.contains("L1"));

    record_tasks();
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    join();
    EXPECT_EQ(files(), std::vector<std::string>{"Fractions.mp4"});
}

TEST_F(DownloadsTest, NamesAreNeverTakenTwice) {
    for (const char* id : {"A", "B", "C", "D"})
        add_lesson(id, "Lesson");
    fs::create_directories(videos);
    write_file(videos / "Lesson.mp4", "someone else's");
    for (const char* id : {"A", "B", "C", "D"}) {
        // The delay keeps A and B unfinished while their targets are compared and A is pressed a
        // second time. Each body is the lesson's own id, which shows later which video landed in
        // which file.
        serve(id, {{200, id, {}, std::chrono::milliseconds(200)}});
    }
    // Started together: the names are chosen at once, before any file exists.
    ASSERT_TRUE(download_lesson(ctx, "A"));
    ASSERT_TRUE(download_lesson(ctx, "B"));
    EXPECT_EQ(record("A").target, (videos / "Lesson (2).mp4").string());
    EXPECT_EQ(record("B").target, (videos / "Lesson (3).mp4").string());
    // A second press while it runs starts nothing.
    ASSERT_TRUE(download_lesson(ctx, "A"));
    join();
    EXPECT_EQ(service.count("GET", "/api/jobs/A/download"), 1u);
    EXPECT_EQ(read_file(videos / "Lesson (2).mp4"), "A");
    EXPECT_EQ(read_file(videos / "Lesson (3).mp4"), "B");
    EXPECT_EQ(read_file(videos / "Lesson.mp4"), "someone else's");

    // A saved file moved away keeps its name for other lessons; the lesson
    // itself may take it again.
    fs::remove(videos / "Lesson (2).mp4");
    ASSERT_TRUE(download_lesson(ctx, "C"));
    // "(2)" is free on disk but still belongs to A's record, and "(3)" is B's file, so C gets
    // "(4)".
    EXPECT_EQ(record("C").target, (videos / "Lesson (4).mp4").string());
    ASSERT_TRUE(download_lesson(ctx, "A"));
    EXPECT_EQ(record("A").target, (videos / "Lesson (2).mp4").string());
    join();
    EXPECT_EQ(files(), (std::vector<std::string>{"Lesson (2).mp4", "Lesson (3).mp4",
                                                 "Lesson (4).mp4", "Lesson.mp4"}));
}

TEST_F(DownloadsTest, AFileThatAppearsUnderTheNameSurvives) {
    add_lesson("L1", "Lesson");
    // The handler runs when the task asks for the video, which is after the target was chosen and
    // before the finished file is moved there. This hits the gap that choosing a free name
    // beforehand cannot close.
    service.on("GET", "/api/jobs/L1/download", [this](const FakeService::Request&) {
        write_file(videos / "Lesson.mp4", "made meanwhile");
        return Answer{200, kVideo};
    });
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    EXPECT_EQ(record("L1").target, (videos / "Lesson.mp4").string());
    join();
    const fs::path saved = videos / "Lesson (2).mp4";
    EXPECT_EQ(read_file(videos / "Lesson.mp4"), "made meanwhile");
    EXPECT_EQ(read_file(saved), kVideo);
    // The record follows the file to the name it really got, so a later reveal does not open the
    // other file.
    EXPECT_EQ(record("L1"), (DownloadState{saved.string(), std::nullopt, saved.string(), 100}));
    EXPECT_EQ(lines().back(), "saved " + saved.string());
    EXPECT_EQ(files(), (std::vector<std::string>{"Lesson (2).mp4", "Lesson.mp4"}));
}

TEST_F(DownloadsTest, WithoutAContentLengthNoProgressIsShown) {
    add_lesson("L1", "Lesson");
    Answer chunked{200, kVideo};
    // A chunked answer gives no total to work out a percentage from. The record still has to end
    // at 100 once the body is complete.
    chunked.chunked = true;
    serve("L1", {chunked});
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    join();
    EXPECT_EQ(read_file(videos / "Lesson.mp4"), kVideo);
    EXPECT_EQ(record("L1").pct, 100);
}

TEST_F(DownloadsTest, FailedAnswersAreDecidedByStatus) {
    const struct {
        std::string id;
        int status;
        std::string error;
        std::string logged;
    } cases[] = {
        {"L1", 404, "Not ready yet", "/api/jobs/L1/download 404"},
        // The id holds "404"; the answer is a 403.
        {"L404", 403, "Download failed \u2014 try again", "/api/jobs/L404/download 403"},
        {"L2", 401, "Sign in again to download", "signed out"},
        {"L3", 503, std::string(SERVICE_HOST) + " is having trouble \u2014 try again in a minute",
         "server trouble (503)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        add_lesson(c.id, "Lesson " + c.id);
        serve(c.id, {{c.status, R"({"error":"no"})"}});
        ASSERT_TRUE(download_lesson(ctx, c.id));
        join();
        // A failure clears both paths and the percentage and leaves only the message for the user;
        // the status goes to the log.
        EXPECT_EQ(record(c.id), (DownloadState{std::nullopt, c.error, std::nullopt, 0}));
        EXPECT_EQ(lines().back(), "download " + c.id + " failed: " + c.logged);
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(DownloadsTest, AStallInTheBodyFailsAndLeavesNoPart) {
    add_lesson("L1", "Lesson");
    Answer stalls{200, kVideo};
    // The service announces all 200,003 bytes, sends just under half and keeps the connection
    // open. Closing it would be a different failure, noticed at once and without the clock.
    stalls.partial_body = 100'000;
    stalls.partial_then_hang = true;
    serve("L1", {stalls});
    ASSERT_TRUE(download_lesson(ctx, "L1"));
    // Some bytes arrive, then nothing: 90 s by the clock end it.
    while (files().empty() || !has_record("L1") || record("L1").pct == 0) {
        // Polls in real time, because the bytes arrive on other threads. The folder can be listed
        // from the first pass on, since download_lesson makes it before returning, and
        // has_record() guards the at() inside record().
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stops one second short of the limit, and the real pause gives the task time to notice the
    // new clock. An error at this point would mean that it gave up too early.
    clock.advance(DOWNLOAD_WAIT_MS - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(record("L1").error);
    while (!record("L1").error) {
        clock.advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The error may show in the record while the task is still finishing, so the log and the
    // folder are read only after the join.
    join();
    EXPECT_EQ(record("L1").error, "Download failed \u2014 try again");
    EXPECT_EQ(lines().back(), "download L1 failed: download stalled");
    EXPECT_TRUE(files().empty());
}

TEST_F(DownloadsTest, SessionAndFolderFailuresForgetTheRecord) {
    add_lesson("L1", "Lesson");
    {
        ScopedEnv file_in_the_way{"QUORVELLA_DOWNLOAD_DIR", (dir / "file" / "sub").string()};
        // A plain file where a parent folder is needed makes creating "file/sub" fail with "Not a
        // directory". The error comes back from the call itself, so there is no task to join.
        write_file(dir / "file", "x");
        const Result<void> refused = download_lesson(ctx, "L1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "Can't create " + (dir / "file" / "sub").string() + ": Not a directory");
        EXPECT_FALSE(has_record("L1"));
    }
    ctx->state.lock()->session.reset();
    const Result<void> signed_out = download_lesson(ctx, "L1");
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in again to download");
    EXPECT_FALSE(has_record("L1"));
    // Both refusals come before a task starts, so nothing is logged and no request reaches the
    // service.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(DownloadsTest, TheVideosFolderOfTheDesktopByDefault) {
    // With the variable unset, the folder is built from the shell's videos folder, which the base
    // fixture sets to "Videos" in the temporary folder.
    ScopedEnv unset{"QUORVELLA_DOWNLOAD_DIR", std::nullopt};
    EXPECT_EQ(download_folder(*ctx), dir / "Videos" / "Quorvella");
    ScopedEnv empty{"QUORVELLA_DOWNLOAD_DIR", ""};
    EXPECT_EQ(download_folder(*ctx), fs::path());
}

TEST_F(DownloadsTest, APageDownloadGetsASafeFreeName) {
    fs::create_directories(videos);
    write_file(videos / "Notes- week 1.pdf", "older");
    // A page download has two halves: this one hands out a part file for the caller to fill, and
    // end_page_download gives it its final name. The title is passed to both.
    const auto part = begin_page_download(*ctx, "Notes: week 1.PDF");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->parent_path(), videos);
    EXPECT_TRUE(part->filename().string().ends_with(".part"));
    write_file(*part, "pdf bytes");
    end_page_download(ctx, *part, "Notes: week 1.PDF", true);
    // The colon becomes a dash, ".PDF" becomes ".pdf", and the name that results is taken, so
    // "(2)" is added.
    EXPECT_EQ(read_file(videos / "Notes- week 1 (2).pdf"), "pdf bytes");
    EXPECT_EQ(read_file(videos / "Notes- week 1.pdf"), "older");

    const auto cancelled = begin_page_download(*ctx, "film.mp4");
    ASSERT_TRUE(cancelled);
    // With false the download is given up: neither a part file nor "film.mp4" may remain.
    end_page_download(ctx, *cancelled, "film.mp4", false);
    EXPECT_EQ(files(), (std::vector<std::string>{"Notes- week 1 (2).pdf", "Notes- week 1.pdf"}));
}

}  // namespace
}  // namespace qv

/*
 * Tests how a video is made on this computer: finding the engine, preparing the job folder,
 * running the engine, making the editor copies and probing the finished video. The steps meet in
 * the job folder, where raw holds the recording, work the progress and plan, out the video, and
 * engine.log the output. They also share ctx, where engine_pid names the process at work and
 * paused_flag asks it to stop. The test engine takes its behaviour from QV_ENGINE_ variables, so
 * these must be set before a run starts. Processes are real and time is real, hence the polling
 * loops and time limits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/text.h"
#include "context/ctx.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/processes.h"
#include "fakes/test_support.h"
#include "fakes/tus_storage.h"
#include "fakes/wired_ctx.h"
#include "local/child_process.h"
#include "local/editor_copies.h"
#include "local/engine_group.h"
#include "local/engine_run.h"
#include "local/file_clone.h"
#include "local/find_engine.h"
#include "local/job_folder.h"
#include "local/make_locally.h"
#include "local/video_probe.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeService;
using testing::FakeShell;
using testing::gone_within;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TusStorage;
using Answer = FakeService::Answer;
using Request = FakeService::Request;

const fs::path kEngine = fs::path(QUORVELLA_TEST_ENGINE_DIR) / "quorvella-engine";

// Waits for the newline and not just for the file, so that a number still being written, such as
// 12 of 1234, is not taken for the whole. Returns 0 when the limit passes. Callers must check for
// that, as 0 means the caller's own group to kill().
pid_t pid_in(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while ((text = fs::exists(file) ? testing::read_file(file) : "").find('\n') ==
           std::string::npos) {
        if (std::chrono::steady_clock::now() > until) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::stoi(text);
}

// A process in a group of its own that ignores SIGTERM, as an engine left
// behind by a killed application would be; ended and reaped when it goes.
struct LeftProcess {
    pid_t pid = 0;
    LeftProcess(const std::vector<std::string>& args, int out_fd = -1) {
        ChildSpec spec{"/bin/sh", args, -1, out_fd, -1, true, true};
        Result<pid_t> started = start_child(spec);
        EXPECT_TRUE(started) << started.error();
        pid = started ? *started : 0;
    }
    // The minus sign sends the signal to the whole group, and SIGKILL is needed because SIGTERM is
    // ignored. With a pid of 0 the call would hit the test's own group, hence the check. Reaping
    // keeps the dead child from staying as a zombie.
    ~LeftProcess() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            reap_child(pid);
        }
    }
};

struct LocalTest : ::testing::Test {
    TempDir dir;
    FakeShell shell;
    fs::path data = dir / "data";
    std::shared_ptr<Ctx> ctx;
    std::string key = "/rec/2024-05-01 Class";
    std::string title = "Class";

    void SetUp() override {
        // The data folder is made before the context that is built on it.
        fs::create_directories(data);
        ctx = qv::testing::make_wired_ctx(shell, data, std::nullopt, "status", State{});
    }
    // Returns a copy taken under the lock. An absent row comes back as a default one, so a test
    // sees a failed comparison instead of following an iterator to nothing.
    UploadRow row() {
        auto ui = ctx->ui.lock();
        const auto found = ui->uploads.find(key);
        return found == ui->uploads.end() ? UploadRow{} : found->second;
    }
    std::vector<std::string> logs() { return testing::log_texts(data); }
    // Compares whole log texts, so a line that merely contains the text does not count.
    bool logged(const std::string& text) {
        const auto lines = logs();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Writes no JOB_OWNER_FILE, so prepare_job_folder() would not take this folder for a job's
    // own.
    fs::path make_jobdir(const std::string& name = "qv-job1") {
        const fs::path jobdir = data / "jobs" / name;
        fs::create_directories(jobdir / "raw");
        return jobdir;
    }
};

// ---- where the engine is ---------------------------------------------------

TEST_F(LocalTest, EngineIsNamedByTheEnvironmentOrShippedInTheResourceFolder) {
    const fs::path resources = dir / "share";
    fs::create_directories(resources / "engine");
    testing::write_file(resources / "engine" / "quorvella-engine", "");
    const fs::path named = dir / "named-engine";
    testing::write_file(named, "");
    fs::create_symlink(named, dir / "link-to-engine");
    shell.resources = resources;

    // The first two fields are the values of QUORVELLA_LOCAL and QUORVELLA_ENGINE, with nullopt
    // for unset, and the third is the path expected back.
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> engine;
        std::optional<fs::path> found;
    };
    // Of the values tried for QUORVELLA_LOCAL, only "0" turns the engine off, even when one is
    // named; "false" and the empty text do not. A named link is returned as it was given, not
    // resolved.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, resources / "engine" / "quorvella-engine"},
        {"0", path_text(named), std::nullopt},
        {"false", path_text(named), named},
        {"1", path_text(named), named},
        {"", path_text(named), named},
        {std::nullopt, path_text(dir / "link-to-engine"), dir / "link-to-engine"},
        {std::nullopt, path_text(dir / "missing"), std::nullopt},  // the shipped one is not used
        {std::nullopt, path_text(dir.path()), std::nullopt},       // a folder
    };
    for (const Case& c : cases) {
        ScopedEnv local("QUORVELLA_LOCAL", c.local);
        ScopedEnv engine("QUORVELLA_ENGINE", c.engine);
        EXPECT_EQ(find_engine(*ctx), c.found)
            << c.local.value_or("-") << " " << c.engine.value_or("-");
    }
    // With no engine named, the resource folder decides alone. An unknown folder and one without
    // an engine in it both give nothing.
    ScopedEnv engine("QUORVELLA_ENGINE", std::nullopt);
    shell.resources.clear();  // the folder cannot be resolved
    EXPECT_EQ(find_engine(*ctx), std::nullopt);
    shell.resources = dir / "empty";
    EXPECT_EQ(find_engine(*ctx), std::nullopt);
}

// ---- the job folder --------------------------------------------------------

TEST(JobFolder, NameOutputVideoAndOptions) {
    // Only ASCII letters and digits are kept, and of those the first 16, so the rest of the long
    // id is cut off. This also keeps slashes and dots from reaching the path.
    EXPECT_EQ(job_folder_name("7f3c-9a2e-11ee-b8f0-0242ac120002"), "qv-7f3c9a2e11eeb8f0");
    EXPECT_EQ(job_folder_name("a/b..c"), "qv-abc");
    EXPECT_EQ(job_folder_name("\xC3\xA9x"), "qv-x");
    EXPECT_EQ(output_video("/d/jobs/qv-7f3c9a2e11eeb8f0"),
              fs::path("/d/jobs/qv-7f3c9a2e11eeb8f0/out/qv-7f3c9a2e11eeb8f0.mp4"));
    // The video is named after the folder, and a trailing slash does not change that. Where the
    // last part is no usable name, as for the root, ".." or bytes that are not UTF-8, the name
    // falls back to lesson.mp4.
    EXPECT_EQ(output_video("/d/jobs/qv-a/"), fs::path("/d/jobs/qv-a/out/qv-a.mp4"));
    EXPECT_EQ(output_video("/"), fs::path("/out/lesson.mp4"));
    EXPECT_EQ(output_video("/d/.."), fs::path("/d/../out/lesson.mp4"));
    EXPECT_EQ(output_video("/d/\xFF"), fs::path("/d/\xFF/out/lesson.mp4"));

    // A height is taken only from an integer that is not negative, so 0 passes, while 720.5, 720.0
    // and "720" give 1080. A watermark needs the boolean true. An answer that is not an object
    // gives the defaults.
    const std::vector<std::pair<std::string, std::string>> options = {
        {R"({"output_height":720,"watermark":true})",
         R"({"encoder":"vt","output_height":720,"watermark":true})"},
        {R"({"output_height":-1,"watermark":"true"})",
         R"({"encoder":"vt","output_height":1080,"watermark":false})"},
        {R"({"output_height":720.5,"watermark":1})",
         R"({"encoder":"vt","output_height":1080,"watermark":false})"},
        {R"({"output_height":720.0})",
         R"({"encoder":"vt","output_height":1080,"watermark":false})"},
        {R"({"output_height":"720"})",
         R"({"encoder":"vt","output_height":1080,"watermark":false})"},
        {R"({"output_height":0})", R"({"encoder":"vt","output_height":0,"watermark":false})"},
        {R"([720])", R"({"encoder":"vt","output_height":1080,"watermark":false})"},
    };
    for (const auto& [answer, written] : options) {
        const auto parsed = parse_json_strict(answer);
        ASSERT_TRUE(parsed) << answer;
        EXPECT_EQ(compact_json(engine_job_options(parsed->to_ordered_json())), written) << answer;
    }
}

TEST_F(LocalTest, PreparingPlacesTheRecordingByAResolvedLinkOnceAndWritesTheOptions) {
    const fs::path folder = dir / "rec";
    fs::create_directories(folder);
    testing::write_file(folder / "video1.mp4", "video");
    testing::write_file(folder / "audio1.m4a", "audio");
    // A relative source: the link must still point at the recording.
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    Result<fs::path> jobdir = prepare_job_folder(*ctx, "job-1", "rec", "rec/video1.mp4",
                                                 ordered_json::parse(R"({"watermark":true})"));
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which could otherwise leave the test early and keep later ones in the temporary folder.
    fs::current_path(here);
    ASSERT_TRUE(jobdir) << jobdir.error();
    EXPECT_EQ(*jobdir, data / "jobs" / "qv-job1");
    const fs::path placed = *jobdir / "raw" / "video1.mp4";
    ASSERT_TRUE(fs::is_symlink(placed));
    // A link holding the relative "rec/video1.mp4" would be looked up from raw and lead nowhere,
    // so the link must hold the full resolved path.
    EXPECT_EQ(fs::read_symlink(placed), fs::canonical(folder / "video1.mp4"));
    EXPECT_EQ(testing::read_file(placed), "video");
    EXPECT_EQ(testing::read_file(*jobdir / "job.json"),
              R"({"encoder":"vt","output_height":1080,"watermark":true})");

    // Again: what is there stays; a link whose recording moved is replaced.
    fs::remove(placed);
    // The link was removed just before. Writing through it would have changed the recording
    // itself.
    testing::write_file(placed, "kept");
    fs::remove(*jobdir / "raw" / "audio1.m4a");
    fs::create_symlink(dir / "gone.m4a", *jobdir / "raw" / "audio1.m4a");
    Result<fs::path> again =
        prepare_job_folder(*ctx, "job-1", folder, folder / "video1.mp4", ordered_json());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::read_file(placed), "kept");
    // Only the video was named in the call. The sound file is picked up from the recording's
    // folder as well.
    EXPECT_EQ(testing::read_file(*jobdir / "raw" / "audio1.m4a"), "audio");

    // A file in the way: the job takes the next name.
    testing::write_file(data / "jobs" / "qv-blocked", "a file");
    Result<fs::path> beside =
        prepare_job_folder(*ctx, "blocked", folder, folder / "video1.mp4", ordered_json());
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_EQ(*beside, data / "jobs" / "qv-blocked-2");

    // A job folder that cannot be made names the job folder.
    fs::rename(data / "jobs", data / "jobs-aside");
    testing::write_file(data / "jobs", "a file");
    Result<fs::path> blocked =
        prepare_job_folder(*ctx, "blocked", folder, folder / "video1.mp4", ordered_json());
    fs::remove(data / "jobs");
    fs::rename(data / "jobs-aside", data / "jobs");
    // A file in place of jobs itself is not treated as a name already in use: the error names
    // qv-blocked, without a number.
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(
        blocked.error().starts_with("can't make " + path_text(data / "jobs" / "qv-blocked") + ": "))
        << blocked.error();
}

TEST_F(LocalTest, CopyClonesOrCopiesAndNeverReplaces) {
    // 7 shares no factor with 256, so each stretch of 256 bytes holds every byte value once, zero
    // included. A copy that stopped at a zero byte or changed some values would show.
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    testing::write_file(dir / "from", bytes);
    ASSERT_TRUE(clone_or_copy(dir / "from", dir / "to"));
    EXPECT_EQ(testing::read_file(dir / "to"), bytes);
    Result<void> again = clone_or_copy(dir / "from", dir / "to");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::strerror(EEXIST));
    // A copy that cannot open its source must not leave an empty file behind, since a later
    // attempt would then fail because the target exists.
    EXPECT_FALSE(clone_or_copy(dir / "missing", dir / "to2"));
    EXPECT_FALSE(fs::exists(dir / "to2"));
}

TEST_F(LocalTest, OnlyQvFoldersDirectlyInJobsAreRemovable) {
    const fs::path jobdir = make_jobdir();
    fs::create_directories(dir / "elsewhere" / "qv-x");
    fs::create_symlink(dir / "elsewhere" / "qv-x", data / "jobs" / "qv-link");
    fs::create_directories(data / "jobs" / "other");
    // The accepted path comes back in its plain form. The folder jobs/x does not exist, which does
    // not stop the ".." after it from being worked out.
    EXPECT_EQ(removable_job_folder(data, path_text(jobdir)), jobdir);
    EXPECT_EQ(removable_job_folder(data, path_text(data / "jobs" / "x" / ".." / "qv-job1")),
              jobdir);
    // Refused in turn: jobs itself, a name without the prefix, a link that leads outside, a path
    // that leaves jobs by "..", and a folder one level too deep. Whatever this function accepts
    // may be deleted, so a link must not pass for a folder.
    for (const fs::path& refused :
         {data / "jobs", data / "jobs" / "other", data / "jobs" / "qv-link",
          data / "jobs" / ".." / ".." / "elsewhere" / "qv-x", jobdir / "raw"}) {
        EXPECT_EQ(removable_job_folder(data, path_text(refused)), std::nullopt) << refused;
    }
}

TEST_F(LocalTest, JobsSharingTheirFirstCharactersGetFoldersOfTheirOwn) {
    // Both job ids begin with the same 16 letters, so both ask for the same folder name. The mark
    // inside a folder tells whose it is.
    const fs::path first_folder = dir / "First";
    const fs::path second_folder = dir / "Second";
    for (const fs::path& folder : {first_folder, second_folder}) {
        fs::create_directories(folder);
        // The content is the name of the folder, so reading the placed video back shows whose
        // recording it is.
        testing::write_file(folder / "video1.mp4", folder.filename().string());
    }
    // A folder of that name left by an older version: no mark, not ours.
    const fs::path unmarked = data / "jobs" / "qv-AAAAAAAAAAAAAAAA";
    fs::create_directories(unmarked / "raw");
    testing::write_file(unmarked / "engine.log", "older");

    // Gives an empty path on failure, so the comparisons that follow fail plainly and no missing
    // result is dereferenced.
    const auto prepare = [&](const std::string& job_id, const fs::path& folder) {
        Result<fs::path> jobdir =
            prepare_job_folder(*ctx, job_id, folder, folder / "video1.mp4", ordered_json());
        EXPECT_TRUE(jobdir) << jobdir.error();
        return jobdir ? *jobdir : fs::path();
    };
    const fs::path first = prepare("AAAAAAAAAAAAAAAA-1", first_folder);
    const fs::path second = prepare("AAAAAAAAAAAAAAAA-2", second_folder);
    // The endings are numbers for names already in use, not ends of job ids. The unmarked folder
    // has the plain name, so job "-1" gets the ending 2 and job "-2" gets 3.
    EXPECT_EQ(first, data / "jobs" / "qv-AAAAAAAAAAAAAAAA-2");
    EXPECT_EQ(second, data / "jobs" / "qv-AAAAAAAAAAAAAAAA-3");
    EXPECT_EQ(testing::read_file(first / "raw" / "video1.mp4"), "First");
    EXPECT_EQ(testing::read_file(second / "raw" / "video1.mp4"), "Second");
    EXPECT_EQ(output_video(second), second / "out" / "qv-AAAAAAAAAAAAAAAA-3.mp4");
    EXPECT_EQ(testing::read_file(unmarked / "engine.log"), "older");
    EXPECT_FALSE(fs::exists(unmarked / "raw" / "video1.mp4"));

    // The same job again finds its own folder; a link in the way is passed over.
    EXPECT_EQ(prepare("AAAAAAAAAAAAAAAA-2", second_folder), second);
    // The link leads to a folder marked for another job. Following it would mix two jobs, so the
    // name counts as taken.
    fs::create_symlink(second, data / "jobs" / "qv-BBBB");
    EXPECT_EQ(prepare("BBBB", first_folder), data / "jobs" / "qv-BBBB-2");
}

TEST_F(LocalTest, AFailedPreparationLeavesNoFolderBehind) {
    const fs::path folder = dir / "rec";
    fs::create_directories(folder);
    testing::write_file(folder / "video1.mp4", "video");
    // This job's folder from an attempt before, where raw cannot be made.
    const fs::path jobdir = data / "jobs" / "qv-job1";
    // The mark makes the folder job-1's own; without it the job would move on to the next name and
    // succeed. A plain file called raw then keeps the folder of that name from being made.
    const auto leave_folder = [&] {
        fs::create_directories(jobdir);
        testing::write_file(jobdir / JOB_OWNER_FILE, "job-1");
        testing::write_file(jobdir / "raw", "in the way");
    };
    leave_folder();
    Result<fs::path> failed =
        prepare_job_folder(*ctx, "job-1", folder, folder / "video1.mp4", ordered_json());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("can't make " + path_text(jobdir) + ": "))
        << failed.error();
    // The failed attempt also takes away the folder that was there before it, not only what it
    // made itself.
    EXPECT_TRUE(fs::is_empty(data / "jobs"));

    // With QUORVELLA_KEEP_JOBDIR set to 1, the same failure leaves the folder for inspection. It
    // has to be laid out again first, as the attempt above removed it.
    ScopedEnv keep("QUORVELLA_KEEP_JOBDIR", "1");
    leave_folder();
    EXPECT_FALSE(prepare_job_folder(*ctx, "job-1", folder, folder / "video1.mp4", ordered_json()));
    EXPECT_TRUE(fs::exists(jobdir / "raw"));
}

// ---- the render run --------------------------------------------------------

TEST(EngineRun, PartsStagesAndExitWords) {
    // Half the processors, rounded down and held between 2 and 6: 5 gives 2, 10 gives 5, and 32
    // stops at 6. A count of 0 also gives 2.
    for (const auto& [processors, parts] : std::vector<std::pair<unsigned, unsigned>>{
             {0, 2}, {1, 2}, {4, 2}, {5, 2}, {8, 4}, {10, 5}, {12, 6}, {32, 6}}) {
        EXPECT_EQ(engine_parts(processors), parts) << processors;
    }
    struct Case {
        const char* progress;
        std::string_view label;
        int overall;
    };
    // Each stage has its own stretch of the overall percentage, and pct is limited to that
    // stretch: analyse at 250 ends at 10, which is where plan at -5 begins. A pct given as text
    // counts as 0. Stage names are matched exactly, so "Render" is unknown and shows as starting.
    for (const Case& c : std::vector<Case>{
             {R"({"stage":"render","pct":50})", "making the video", 54},
             {R"({"stage":"done","pct":10})", "finishing", 92},
             {R"({"stage":"Render","pct":50})", "starting", 0},
             {R"({"stage":"analyse","pct":250})", "looking at the class", 10},
             {R"({"stage":"plan","pct":-5})", "planning the cuts", 10},
             {R"({"stage":"plan","pct":"50"})", "planning the cuts", 10},
             {R"({"pct":50})", "starting", 0},
             {R"([1])", "starting", 0},
         }) {
        EXPECT_EQ(engine_progress(json::parse(c.progress)),
                  (EngineProgress{c.label, static_cast<std::uint8_t>(c.overall)}))
            << c.progress;
    }
    // The pair is the kind of ending in the form waitid() reports it, and a number that is an exit
    // code for CLD_EXITED and a signal for the others.
    EXPECT_EQ(exit_status_words({CLD_EXITED, 3}), "exit status: 3");
    EXPECT_EQ(exit_status_words({CLD_KILLED, 9}), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_words({CLD_DUMPED, 11}), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(exit_status_words({CLD_STOPPED, 19}),
              "stopped (not terminated) by signal: 19 (SIGSTOP)");
}

// The variables set here hold for each test of the fixture. A test that needs another value sets a
// ScopedEnv of its own on top.
struct EngineRunTest : LocalTest {
    fs::path jobdir;
    fs::path record = dir / "engine-calls";
    ScopedEnv calls{"QV_ENGINE_RECORD", path_text(dir / "engine-calls")};
    ScopedEnv steps{"QV_ENGINE_STEP_SECS", "0"};
    std::vector<std::string> statuses;

    void SetUp() override {
        LocalTest::SetUp();
        jobdir = make_jobdir();
        // Comes after LocalTest::SetUp(), which creates ctx. The callback adds to statuses without
        // a lock, so read them only once the run has returned.
        ctx->reports.status = [this](Ctx&, const std::string& text) { statuses.push_back(text); };
    }
    EngineRun run() { return run_engine(*ctx, key, title, kEngine, jobdir); }
    // Returns empty text for a finished or paused run, so it can also be streamed into messages
    // about an unexpected outcome.
    std::string failure(const EngineRun& run) {
        const auto* failed = std::get_if<EngineRun::Failed>(&run.outcome);
        return failed == nullptr ? "" : failed->text;
    }
};

TEST_F(EngineRunTest, ARunShowsEachChangeOnceAndFinishes) {
    ScopedEnv stages("QV_ENGINE_STAGES", "render:50");
    ScopedEnv hold("QV_ENGINE_HOLD_SECS", "2.5");  // the same progress for two ticks and more
    const EngineRun outcome = run();
    ASSERT_TRUE(std::holds_alternative<EngineRun::Finished>(outcome.outcome)) << failure(outcome);
    const std::string parts = std::to_string(engine_parts(processors_online()));
    EXPECT_EQ(testing::read_file(record), "run " + path_text(jobdir) + " --parts " + parts + "\n");
    // The hold keeps the progress at render:50 across several ticks, yet one status is expected
    // because an unchanged value is not reported again. Half of the render stage is 54% overall.
    EXPECT_EQ(statuses,
              std::vector<std::string>{"Making \u201cClass\u201d on this computer \u2014 54%"});
    EXPECT_EQ(row().state, UploadState::Making);
    EXPECT_EQ(row().pct, 54);
    EXPECT_EQ(row().note, "Making on this computer \u00b7 making the video \u00b7 54%");
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(key + ": engine running (" + parts + " parts, pid Some("))
        << lines[0];
    // recording_busy is still set after the run, while engine_pid is already empty.
    EXPECT_TRUE(ctx->recording_busy.load());
    EXPECT_EQ(*ctx->engine_pid.lock(), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(output_video(jobdir)));
}

TEST_F(EngineRunTest, AFailedRunTellsTheExitAndTheLogTailAndDropsOut) {
    ScopedEnv stages("QV_ENGINE_STAGES", "");
    ScopedEnv chars("QV_ENGINE_LOG_CHARS", "10000");
    ScopedEnv exit_code("QV_ENGINE_EXIT", "3");
    const EngineRun failed = run();
    const std::string log = testing::read_file(jobdir / "engine.log");
    // 10,000 characters from one stream and an 18-byte line from standard error: both end up in
    // engine.log. The message carries the last 400 bytes, so that line and 382 characters before
    // it.
    ASSERT_EQ(log.size(), 10'000u + std::string("to standard error\n").size());
    EXPECT_EQ(failure(failed), "engine exited exit status: 3: " + log.substr(log.size() - 400));
    EXPECT_FALSE(fs::exists(jobdir / "out"));
    EXPECT_TRUE(fs::exists(jobdir / "raw"));
    EXPECT_EQ(*ctx->engine_pid.lock(), std::nullopt);

    ScopedEnv no_chars("QV_ENGINE_LOG_CHARS", std::nullopt);
    ScopedEnv killed("QV_ENGINE_SIGNAL", "KILL");
    // Nothing follows the colon because engine.log starts empty at each run. Otherwise the tail of
    // the run before would appear here.
    EXPECT_EQ(failure(run()), "engine exited signal: 9 (SIGKILL): ");

    ScopedEnv missing("QUORVELLA_ENGINE", std::nullopt);
    const EngineRun not_started = run_engine(*ctx, key, title, dir / "no-engine", jobdir);
    EXPECT_EQ(failure(not_started), "engine didn't start: " + std::string(std::strerror(ENOENT)));
}

TEST_F(EngineRunTest, PauseEndsTheWholeGroupAndKeepsTheFolder) {
    // Left alone, the engine would hold for a minute. It also starts two more processes, one of
    // which ignores SIGTERM, so ending the engine process by itself would not be enough.
    ScopedEnv stages("QV_ENGINE_STAGES", "analyse:20");
    ScopedEnv hold("QV_ENGINE_HOLD_SECS", "60");
    ScopedEnv grandchild("QV_ENGINE_GRANDCHILD", path_text(dir / "grandchild"));
    ScopedEnv stubborn("QV_ENGINE_STUBBORN", path_text(dir / "stubborn"));
    std::chrono::steady_clock::time_point paused_at;
    std::thread pauser([&] {
        // The plan file shows that the engine is already at work, so the pause meets a running
        // engine and not one still starting.
        while (!fs::exists(jobdir / "work" / "plan.json")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        paused_at = std::chrono::steady_clock::now();
        ctx->paused_flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    const EngineRun paused = run();
    // Joining comes before paused_at is read, since the other thread writes it without a lock.
    pauser.join();
    // A child that ignores SIGTERM is gone 3 s after the pause.
    const pid_t ignores_term = pid_in(dir / "stubborn.run");
    ASSERT_GT(ignores_term, 0);
    // The three seconds count from the pause, not from the return of run(), so the time already
    // spent is taken off.
    EXPECT_TRUE(gone_within(ignores_term, std::chrono::milliseconds(3'000) -
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - paused_at)))
        << "the child that ignores SIGTERM outlived the pause";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(std::holds_alternative<EngineRun::Paused>(paused.outcome)) << failure(paused);
    EXPECT_EQ(*ctx->engine_pid.lock(), std::nullopt);
    EXPECT_EQ(row().state, UploadState::Paused);
    EXPECT_EQ(row().note, "Paused \u2014 making starts again when you resume");
    // A paused run keeps out, whereas a failed one removes it.
    EXPECT_TRUE(fs::exists(jobdir / "out"));
    EXPECT_TRUE(fs::exists(jobdir / "work" / "plan.json"));

    const pid_t orphan = std::stoi(testing::read_file(dir / "grandchild"));
    bool gone = false;
    // Signal 0 delivers nothing and only tells whether the process exists. The grandchild is not a
    // child of this process and cannot be waited for, so it is polled for about two seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(orphan, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the grandchild " << orphan << " outlived the pause";

    // The next run starts from the beginning with an emptied log.
    testing::write_file(jobdir / "engine.log", "old run");
    ctx->paused_flag->store(false);
    ScopedEnv no_hold("QV_ENGINE_HOLD_SECS", "0");
    ScopedEnv no_grandchild("QV_ENGINE_GRANDCHILD", std::nullopt);
    ScopedEnv no_stubborn("QV_ENGINE_STUBBORN", std::nullopt);
    EXPECT_TRUE(std::holds_alternative<EngineRun::Finished>(run().outcome));
    EXPECT_EQ(testing::read_file(jobdir / "engine.log"), "");
}

TEST_F(EngineRunTest, QuitEndsTheWholeGroupOfTheRunningEngine) {
    ScopedEnv stages("QV_ENGINE_STAGES", "analyse:20");
    ScopedEnv hold("QV_ENGINE_HOLD_SECS", "60");
    ScopedEnv stubborn("QV_ENGINE_STUBBORN", path_text(dir / "stubborn"));
    // A future from std::async waits for its task when it is destroyed. If a check below ends the
    // test early, the test still lasts until this run is over.
    auto running = std::async(std::launch::async, [this] { return run(); });
    const pid_t ignores_term = pid_in(dir / "stubborn.run");
    ASSERT_GT(ignores_term, 0);
    std::optional<std::uint32_t> engine;
    // The lock is taken anew on each round and let go before the sleep, so the run can store its
    // pid in between.
    while (!(engine = *ctx->engine_pid.lock())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The engine leads its own group, so the group's number equals the pid. It is kept in the job
    // folder so that a later run can find a group left behind.
    EXPECT_EQ(remembered_engine_group(jobdir), static_cast<pid_t>(*engine));

    const auto quit_at = std::chrono::steady_clock::now();
    end_running_engine(*ctx);
    EXPECT_TRUE(gone_within(ignores_term, std::chrono::milliseconds(3'000) -
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - quit_at)));
    EXPECT_TRUE(gone_within(static_cast<pid_t>(*engine), std::chrono::milliseconds(100)));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Quitting does not set paused_flag, so the run sees an engine ended by a signal and reports a
    // failure, not a pause.
    EXPECT_TRUE(failure(running.get()).starts_with("engine exited signal: 15 (SIGTERM)"));
    EXPECT_EQ(remembered_engine_group(jobdir), std::nullopt);
}

TEST_F(EngineRunTest, AGroupLeftAtWorkInTheFolderIsEndedBeforeTheRender) {
    // The command line names the job folder; the output is its engine.log;
    // or neither, when the remembered number now belongs to someone else.
    const int log_fd =
        ::open((jobdir / "engine.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(log_fd, 0);
    // O_CLOEXEC keeps both files from passing to every child by inheritance. A child holds one of
    // them only when it is given as its output.
    const int other_fd = ::open((dir / "other.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct Case {
        std::vector<std::string> args;
        int out_fd;
        bool ended;
    };
    // The shell ignores SIGTERM, so it ends only if the run goes on to SIGKILL after its grace
    // period.
    const std::string ignore_term = "trap '' TERM; while :; do sleep 0.05; done";
    // With "sh -c", the word after the script only becomes $0, which the script never uses. It is
    // there to put a path into the command line. The third process matches in neither way and has
    // to survive, even though its number is the one written down.
    const std::vector<Case> cases = {
        {{"-c", ignore_term, path_text(jobdir / "raw")}, other_fd, true},
        {{"-c", ignore_term}, log_fd, true},
        {{"-c", ignore_term, path_text(dir / "elsewhere")}, other_fd, false},
    };
    for (const Case& c : cases) {
        LeftProcess left(c.args, c.out_fd);
        testing::write_file(jobdir / ENGINE_GROUP_FILE, std::to_string(left.pid) + "\n");
        EXPECT_TRUE(std::holds_alternative<EngineRun::Finished>(run().outcome));
        // Within the grace and its SIGKILL, before the render began.
        EXPECT_EQ(gone_within(left.pid, std::chrono::milliseconds(100)), c.ended) << c.args.back();
        EXPECT_EQ(logged(key + ": ended an engine an earlier run left in " + path_text(jobdir)),
                  c.ended)
            << c.args.back();
        // The log is removed after each case, or the line from the second case would still be
        // found in the third, where none is expected.
        fs::remove(data / "quorvella.log");
    }
    ::close(log_fd);
    ::close(other_fd);
}

TEST_F(EngineRunTest, AFifoInTheJobFolderStopsNothing) {
    // Opening a FIFO for reading normally blocks until someone opens it for writing. None of the
    // files the application looks at in the job folder may therefore be opened that way without a
    // check.
    fs::create_directories(jobdir / "work");
    fs::create_directories(jobdir / "out");
    for (const fs::path& fifo :
         {jobdir / "work" / "progress.json", jobdir / "work" / "proxies.json",
          jobdir / "work" / "plan.json", jobdir / "out" / "report.txt", jobdir / "engine.log"}) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    // Should a read wait on a FIFO, a writer lets it go on so the test ends.
    const auto within = [&](const char* what, auto call) {
        // The call runs on its own thread with five seconds to finish, so a blocked read becomes a
        // reported failure and not a test that hangs.
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << what << " waits on a FIFO";
            for (const char* name : {"work/progress.json", "work/proxies.json", "work/plan.json",
                                     "out/report.txt", "engine.log"}) {
                // On Linux, opening a FIFO for both reading and writing does not block and counts
                // as a writer. That releases the blocked reader, and the close then gives it an
                // end of file. It is not known which file is at fault, so each is tried.
                const int fd = ::open((jobdir / name).c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        return done.get();
    };
    EXPECT_EQ(within("the log tail", [&] { return engine_log_tail(jobdir / "engine.log"); }), "");
    EXPECT_EQ(within("the editor copies", [&] { return read_editor_copies(jobdir); }),
              json::object());
    const json body = within("the finish body", [&] {
        return finish_body(jobdir, VideoProbe{}, LocalJob{}, json::object());
    });
    EXPECT_EQ(body["plan"], nullptr);
    EXPECT_EQ(body["report"], nullptr);
    // Writing the copies' line replaces the FIFO by a file.
    within("writing the editor copies", [&] {
        make_editor_copies(*ctx, key, title, kEngine, jobdir);
        return 0;
    });
    EXPECT_TRUE(fs::is_regular_file(jobdir / "work" / "proxies.json"));
    // engine.log as a FIFO cannot take the render's output.
    EXPECT_EQ(within("the render", [&] { return failure(run()); }), "not a regular file");
    // The FIFO has to go before the next part, because a run refuses to write its output to it.
    fs::remove(jobdir / "engine.log");

    // The render's progress file is a FIFO: a pause still takes effect.
    ScopedEnv stages("QV_ENGINE_STAGES", "");
    ScopedEnv hold("QV_ENGINE_HOLD_SECS", "60");
    auto running = std::async(std::launch::async, [this] { return run(); });
    while (!ctx->engine_pid.lock()->has_value()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));  // a progress tick or more
    const auto paused_at = std::chrono::steady_clock::now();
    ctx->paused_flag->store(true);
    const bool took_effect = running.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!took_effect) {
        // Releases the reader that is still blocked, as running.get() below would otherwise not
        // return.
        const int fd = ::open((jobdir / "work" / "progress.json").c_str(), O_RDWR | O_NONBLOCK);
        ::close(fd);
    }
    EXPECT_TRUE(took_effect) << "the pause waited on the FIFO";
    EXPECT_TRUE(std::holds_alternative<EngineRun::Paused>(running.get().outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, std::chrono::seconds(3));
}

// ---- editor copies and the probe -------------------------------------------

TEST(EditorCopies, TheLastLineThatOpensAnObject) {
    // The search goes from the end to the last line whose first character after any spaces is an
    // opening brace. The spaces stay, a carriage return is dropped, and no such line gives "{}".
    // The line is not checked as JSON, and bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(editor_copies_line("{\"a\":1}\ndone\n  \n"), "{\"a\":1}");
    EXPECT_EQ(editor_copies_line(""), "{}");
    EXPECT_EQ(editor_copies_line("no\nobject"), "{}");
    EXPECT_EQ(editor_copies_line("{\"a\":1}\r\n  {\"b\":2}\r\nend"), "  {\"b\":2}");
    EXPECT_EQ(editor_copies_line("{\"a\":\"\xFF\"}"), "{\"a\":\"\xEF\xBF\xBD\"}");
}

TEST_F(EngineRunTest, EditorCopiesAreWrittenOrSkippedWithALogLine) {
    EXPECT_EQ(make_editor_copies(*ctx, key, title, kEngine, jobdir), CopiesRun::Ran);
    EXPECT_EQ(row().pct, 92);
    EXPECT_EQ(row().note, "Making on this computer \u00b7 preparing the editor copies");
    EXPECT_EQ(statuses,
              std::vector<std::string>{"Making \u201cClass\u201d on this computer \u2014 92%"});
    const json copies = read_editor_copies(jobdir);
    EXPECT_EQ(copies["strip_n"], 12);
    EXPECT_EQ(copies["poster"], path_text(jobdir / "work" / "poster.jpg"));

    {
        // An engine that prints nothing still leaves a valid empty object in the file.
        ScopedEnv nothing("QV_ENGINE_PROXIES", "");
        make_editor_copies(*ctx, key, title, kEngine, jobdir);
        EXPECT_EQ(testing::read_file(jobdir / "work" / "proxies.json"), "{}");
    }
    {
        // The engine prints a usable line but exits with 4. The exit decides, so the line is
        // dropped and "{}" is written.
        ScopedEnv failing("QV_ENGINE_PROXIES_EXIT", "4");
        ScopedEnv line("QV_ENGINE_PROXIES", "{\"x\":1}");
        make_editor_copies(*ctx, key, title, kEngine, jobdir);
        EXPECT_TRUE(logged(key + ": proxies skipped (exit status: 4)"));
        EXPECT_EQ(testing::read_file(jobdir / "work" / "proxies.json"), "{}");
    }
    make_editor_copies(*ctx, key, title, dir / "missing-engine", jobdir);
    EXPECT_TRUE(logged(key + ": proxies skipped (" + std::strerror(ENOENT) + ")"));

    // A list, an object cut short and a byte that is not UTF-8 all read as an empty object, the
    // same as a missing file, so callers need no error path.
    for (const char* broken : {"[1]", "{", "\xFF"}) {
        testing::write_file(jobdir / "work" / "proxies.json", broken);
        EXPECT_EQ(read_editor_copies(jobdir), json::object()) << broken;
    }
    fs::remove(jobdir / "work" / "proxies.json");
    EXPECT_EQ(read_editor_copies(jobdir), json::object());
}

TEST_F(EngineRunTest, AHungEditorCopiesRunEndsOnPauseAndOnQuit) {
    ScopedEnv hung("QV_ENGINE_PROXIES_HOLD_SECS", "300");
    ScopedEnv stubborn("QV_ENGINE_STUBBORN", path_text(dir / "stubborn"));
    for (const bool by_pause : {true, false}) {
        // The pid file of the pass before must go first, or pid_in() would return at once with the
        // number of a process that has already ended.
        fs::remove(dir / "stubborn.proxies");
        auto copies = std::async(std::launch::async, [this] {
            return make_editor_copies(*ctx, key, title, kEngine, jobdir);
        });
        const pid_t ignores_term = pid_in(dir / "stubborn.proxies");
        ASSERT_GT(ignores_term, 0);
        // The copies run is the running engine.
        std::optional<std::uint32_t> leader;
        while (!(leader = *ctx->engine_pid.lock())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If it shared the test's group, a signal meant for the engine's group would end the test
        // as well.
        EXPECT_NE(::getpgid(static_cast<pid_t>(*leader)), ::getpgrp()) << "a group of its own";
        const auto stopped_at = std::chrono::steady_clock::now();
        if (by_pause) {
            ctx->paused_flag->store(true);
        } else {
            end_running_engine(*ctx);
        }
        ASSERT_EQ(copies.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // A pause is reported as such so the caller can stop there. An engine ended by quitting
        // counts as a run that gave no copies, because missing copies do not fail the job.
        EXPECT_EQ(copies.get(), by_pause ? CopiesRun::Paused : CopiesRun::Ran);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
        EXPECT_TRUE(gone_within(ignores_term, std::chrono::milliseconds(500)));
        EXPECT_EQ(*ctx->engine_pid.lock(), std::nullopt);
        // The flag stays set after a pause, and the second pass would then end as paused instead
        // of by the quit.
        ctx->paused_flag->store(false);
    }
    EXPECT_EQ(row().state, UploadState::Making);  // the quit's run is logged as skipped
    EXPECT_TRUE(logged(key + ": proxies skipped (signal: 15 (SIGTERM))"));
}

TEST_F(LocalTest, ProbeReadsTheThreeValuesOrFallsBack) {
    EXPECT_EQ(read_probe_output(R"({"streams":[{"width":1280,"height":720}],)"
                                R"("format":{"duration":"3605.120000"}})"),
              (VideoProbe{1280, 720, 3605.12}));
    // The reading is all or nothing: a missing duration, no stream or a negative width loses the
    // other values too. The duration has to be text, as ffprobe writes it, so the plain number 1
    // is refused.
    for (const char* failed :
         {R"({"streams":[{"width":1280,"height":720}],"format":{}})",
          R"({"streams":[],"format":{"duration":"1"}})",
          R"({"streams":[{"width":-1,"height":720}],"format":{"duration":"1"}})",
          R"({"streams":[{"width":1,"height":720}],"format":{"duration":1}})", "not json"}) {
        EXPECT_EQ(read_probe_output(failed), std::nullopt) << failed;
    }

    // The stand-in probe beside the stand-in engine, asked about a real video.
    const fs::path jobdir = make_jobdir();
    ScopedEnv steps("QV_ENGINE_STEP_SECS", "0");
    ASSERT_TRUE(std::holds_alternative<EngineRun::Finished>(
        run_engine(*ctx, key, title, kEngine, jobdir).outcome));
    ScopedEnv record("QV_PROBE_RECORD", path_text(dir / "probe-calls"));
    // The 99.0 is the length to fall back on. A result near 1 second shows that the probe's own
    // answer was used.
    const VideoProbe real = probe_video(kEngine, output_video(jobdir), 99.0);
    EXPECT_EQ(real.width, 160u);
    EXPECT_EQ(real.height, 120u);
    EXPECT_NEAR(real.duration_s, 1.0, 0.2);
    EXPECT_EQ(testing::read_file(dir / "probe-calls"),
              "-v error -select_streams v:0 -show_entries stream=width,height:format=duration -of "
              "json " +
                  path_text(output_video(jobdir)) + "\n");

    // The answer has a width and a height but no duration, so these are dropped too and only the
    // given 12.5 remains. With no probe beside the engine and no length given, all three values
    // are 0.
    ScopedEnv lacking("QV_PROBE_OUTPUT", R"({"streams":[{"width":1,"height":2}]})");
    EXPECT_EQ(probe_video(kEngine, output_video(jobdir), 12.5), (VideoProbe{0, 0, 12.5}));
    EXPECT_EQ(probe_video(dir / "engine-without-probe", output_video(jobdir), std::nullopt),
              (VideoProbe{0, 0, 0}));
}

}  // namespace
}  // namespace qv

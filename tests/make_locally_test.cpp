/*
 * Runs make_locally against a fake service and a test engine program, then checks what was sent,
 * stored, logged and left on disk. Each fixture test starts with a recording, a wired context and
 * environment settings that point the code at these fakes. A test either lets a job go the whole
 * way (job request, render, editor copies, uploads, finish) or plants a stored job so that make()
 * enters partway. Results are read back from three places: the LocalResult, the requests and bytes
 * the fakes kept, and the state saved in the data folder. Calling make() twice in one test shows
 * what an interrupted job keeps.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "context/ctx.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "local/engine_group.h"
#include "local/job_folder.h"
#include "local/make_locally.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeService;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;
using Answer = FakeService::Answer;
using Request = FakeService::Request;

// The folder comes from a macro set by the build. The fixture passes this path to the code under
// test through QUORVELLA_ENGINE.
const fs::path kEngine = fs::path(QUORVELLA_TEST_ENGINE_DIR) / "quorvella-engine";

// The storage side: one TUS upload per object at /files/<n>, and presigned
// PUTs at /store/<role>; the bytes each holds.
class Storage {
  public:
    explicit Storage(FakeService& service) : service_(service) {
        // Creating an upload also registers its HEAD and PATCH handlers, so /files/1 is only
        // reachable after the first POST. Numbers start at 1 and follow creation order, which lets
        // tests name the path in advance.
        service.on("POST", "/files", [this](const Request&) {
            std::lock_guard lock(mutex_);
            const std::string path = "/files/" + std::to_string(++created_);
            held_[path];
            // Runs with mutex_ already held. route() must therefore not take it itself, since a
            // std::mutex can't be locked twice by one thread; only the handlers it registers lock,
            // when they are called later.
            route(path);
            return Answer{201, "", {{"Location", path}}};
        });
        for (const char* role : {"poster", "screen", "camera", "strip", "wave"}) {
            const std::string path = std::string("/store/") + role;
            service.on("PUT", path, [this, path](const Request& request) {
                std::lock_guard lock(mutex_);
                // A refused path keeps whatever it held before, as the answer goes out before the
                // body is stored.
                if (refused_.contains(path)) {
                    return Answer{403, "no"};
                }
                held_[path] = request.body;
                return Answer{200, ""};
            });
        }
    }

    // A path that was never written reads as an empty string, so comparing with another possibly
    // empty string proves nothing by itself.
    std::string bytes(const std::string& path) {
        std::lock_guard lock(mutex_);
        return held_[path];
    }
    void refuse(const std::string& path) {
        std::lock_guard lock(mutex_);
        refused_.insert(path);
    }
    // PATCHes after the first one are left unanswered (the line goes quiet).
    std::atomic<bool> go_quiet{false};

  private:
    // Plays the server side of a resumable upload: HEAD tells how many bytes are held, and PATCH
    // appends only at exactly that position. The length of the held string is the offset, so there
    // is no second counter to keep in step.
    void route(const std::string& path) {
        service_.on("HEAD", path, [this, path](const Request&) {
            std::lock_guard lock(mutex_);
            return Answer{200, "", {{"Upload-Offset", std::to_string(held_[path].size())}}};
        });
        service_.on("PATCH", path, [this, path](const Request& request) {
            std::lock_guard lock(mutex_);
            std::string& held = held_[path];
            // The first PATCH passes even when go_quiet is set, because nothing is held yet. The
            // upload thus stops with one chunk stored, a true halfway state to resume from.
            if (go_quiet && !held.empty()) {
                Answer quiet;
                quiet.hang = true;
                return quiet;
            }
            // A chunk sent for any other position is refused, so a client that restarts from 0 or
            // skips ahead can't end up with the right bytes by luck.
            if (request.header("upload-offset") != std::to_string(held.size())) {
                return Answer{409, ""};
            }
            held += request.body;
            return Answer{204, "", {{"Upload-Offset", std::to_string(held.size())}}};
        });
    }

    FakeService& service_;
    std::mutex mutex_;
    int created_ = 0;
    std::map<std::string, std::string> held_;
    std::set<std::string> refused_;
};

// Members are initialized in the order they are declared, and later ones use earlier ones: storage
// and api need service, the paths need dir, and key needs folder. Keep that order when adding or
// moving members.
struct MakeLocallyTest : ::testing::Test {
    TempDir dir;
    FakeShell shell;
    FakeService service;
    Storage storage{service};
    ScopedEnv api{"QUORVELLA_API", service.base()};
    ScopedEnv engine{"QUORVELLA_ENGINE", path_text(kEngine)};
    ScopedEnv steps{"QV_ENGINE_STEP_SECS", "0"};
    // The engine's calls end up in this file, one per line. engine_ran() takes its mere existence
    // as proof of a run, and engine_calls() counts its lines.
    ScopedEnv calls{"QV_ENGINE_RECORD", path_text(dir / "engine-calls")};
    // Small enough that the 9000-byte video of rendered_job() needs three PATCHes: 4000, 4000 and
    // 1000 bytes.
    ScopedEnv chunk{"QUORVELLA_CHUNK_BYTES", "4000"};
    ScopedEnv keep{"QUORVELLA_KEEP_JOBDIR", std::nullopt};
    fs::path data = dir / "data";
    fs::path folder = dir / "2024-05-01 10.00.00 Class";
    fs::path file = folder / "video1.mp4";
    // The folder expected for the job id job-1: the name has no hyphen inside the id. Tests that
    // plant a stored job use the same path.
    fs::path jobdir = data / "jobs" / "qv-job1";
    std::string key = path_text(folder);
    std::shared_ptr<Ctx> ctx;
    // The finish handler fills this and video_at_finish without a lock, so read them only once
    // make() has returned.
    std::vector<Request> finishes;
    std::string video_at_finish;
    std::vector<std::string> statuses;

    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(folder);
        testing::write_file(file, "the recording");
        State state;
        state.session = Session{"tok", "refresh", 4'000'000'000, service.base(), "anon", {}};
        ctx = qv::testing::make_wired_ctx(shell, data, std::nullopt, "status", std::move(state));
        // Takes statuses_lock because a report may come from another thread than the one that
        // reads the list.
        ctx->reports.status = [this](Ctx&, const std::string& text) {
            std::lock_guard lock(statuses_lock);
            statuses.push_back(text);
        };
        service.on("POST", "/api/lessons/local", std::vector<Answer>{{200, job_answer().dump()}});
        answer_finish({200, "{}"});
    }

    // Sets how the finish request is answered; calling it again replaces the earlier answer. The
    // handler reads the video before it answers, since a successful finish is followed by the
    // removal of the job folder and the file could not be compared afterwards.
    void answer_finish(Answer answer) {
        service.on("POST", "/api/lessons/local/job-1/finish", [this, answer](const Request& r) {
            finishes.push_back(r);
            video_at_finish = testing::read_file(output_video(jobdir));
            return answer;
        });
    }

    // The targets a job normally gets: a resumable upload for the video and plain PUTs for three
    // editor copies. There is none for screen or camera, so those two are reported as false in the
    // finish body unless a test adds a target and a copy exists.
    ordered_json uploads() const {
        ordered_json targets = ordered_json::object();
        targets["video"] = {
            {"key", "l/job-1.mp4"},
            {"tus", {{"endpoint", service.base() + "/files"}, {"bucket", "lessons"}}}};
        for (const char* role : {"poster", "strip", "wave"}) {
            targets[role] = {{"url", service.base() + "/store/" + role}, {"method", "PUT"}};
        }
        return targets;
    }
    ordered_json job_answer() const {
        return {{"job_id", "job-1"},
                {"recording_id", "rec-1"},
                {"uploads", uploads()},
                {"output_height", 720},
                {"watermark", true}};
    }

    // The default of 12.5 seconds differs on purpose from the roughly one second of the engine's
    // video, so a test can tell which of the two durations reached the finish body.
    LocalResult make(std::optional<double> duration = 12.5) {
        return make_locally(*ctx, key, folder, file, "Class", duration);
    }

    // A job whose render is done: the video and the editor copies are there.
    void rendered_job(std::vector<std::string> sent, ordered_json targets, const json& copies) {
        fs::create_directories(jobdir / "out");
        fs::create_directories(jobdir / "work");
        testing::write_file(output_video(jobdir), std::string(9000, 'v'));
        testing::write_file(jobdir / "work" / "proxies.json", copies.dump());
        for (const char* name : {"poster.jpg", "strip.jpg", "wave.json", "screen.mp4"}) {
            testing::write_file(jobdir / "work" / name, std::string("bytes of ") + name);
        }
        record_local_job(*ctx, key,
                         LocalJob{"job-1",
                                  "rec-1",
                                  path_text(jobdir),
                                  std::move(targets),
                                  true,
                                  std::move(sent),
                                  {}});
    }
    // The screen copy exists although uploads() has no target for it, and the video entry points
    // at a picture: the lesson's video must come from the out folder, not from this list. strip_n
    // is a number among paths, and it has to reach the finish body as it is.
    json copies_in_work() const {
        return {{"poster", path_text(jobdir / "work" / "poster.jpg")},
                {"strip", path_text(jobdir / "work" / "strip.jpg")},
                {"wave", path_text(jobdir / "work" / "wave.json")},
                {"screen", path_text(jobdir / "work" / "screen.mp4")},
                {"video", path_text(jobdir / "work" / "poster.jpg")},
                {"strip_n", 7}};
    }

    // Compares whole lines, so the expected text must be complete, including the key in front.
    bool logged(const std::string& text) {
        const auto lines = testing::log_texts(data);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool engine_ran() { return fs::exists(dir / "engine-calls"); }
    // The engine's calls by their first word.
    std::size_t engine_calls(const std::string& command) {
        if (!engine_ran()) {
            return 0;
        }
        std::size_t count = 0;
        std::istringstream lines(testing::read_file(dir / "engine-calls"));
        for (std::string line; std::getline(lines, line);) {
            count += line.starts_with(command + " ") ? 1 : 0;
        }
        return count;
    }
    std::mutex statuses_lock;
    // Reads the state back through load_state instead of looking into ctx, so it shows what a
    // restarted program would find.
    std::optional<LocalJob> recorded() {
        const State saved = load_state(data);
        const auto found = saved.local.find(key);
        return found == saved.local.end() ? std::nullopt : std::optional(found->second);
    }
    // The row is copied out while the ui lock is held. A key without a row gives a default one.
    UploadRow row() {
        auto ui = ctx->ui.lock();
        return ui->uploads[key];
    }
};

// On a mismatch the failure is recorded and a static default value is returned, so the caller can
// go on without a bad reference. Otherwise the reference points into the result: a temporary
// result is fine within a single expression, but a reference that is kept needs a named
// LocalResult.
template <typename T>
const T& outcome_as(const LocalResult& result) {
    const T* found = std::get_if<T>(&result.outcome);
    if (found == nullptr) {
        static const T none{};
        ADD_FAILURE() << "another outcome: index " << result.outcome.index();
        return none;
    }
    return *found;
}

TEST(MakeLocallyBodies, JobBodyAndUploadProgress) {
    EXPECT_EQ(local_job_body("/r/video1.mp4", "Class", 12.5).dump(),
              R"({"duration_s":12.5,"options":{"layout":"studio"},"source_name":"video1.mp4",)"
              R"("title":"Class"})");
    // A path with no file name gives a null source_name, and a missing duration gives null. The
    // members stay in the body either way.
    EXPECT_EQ(
        local_job_body("/", "T", std::nullopt).dump(),
        R"({"duration_s":null,"options":{"layout":"studio"},"source_name":null,"title":"T"})");
    // JSON has no form for NaN, and the library throws when it dumps text that isn't UTF-8. Both
    // must become null before the body is written out, or the request could not be built.
    EXPECT_EQ(local_job_body("/r/\xFF.mp4", "T", std::nan(""))["duration_s"], nullptr);
    EXPECT_EQ(local_job_body("/r/\xFF.mp4", "T", 1.0)["source_name"], nullptr);

    FakeShell shell;
    TempDir dir;
    auto ctx = qv::testing::make_wired_ctx(shell, dir.path(), std::nullopt, "status", State{});
    const UploadProgress progress = local_upload_progress(*ctx, "k", "Class", 900'000'000);
    // The upload owns the last stretch of the progress bar: 92 at the start and 96 halfway. It
    // stops at 99 even for the full size or a position far beyond it, because the lesson still has
    // to be finished.
    for (const auto& [position, pct] : std::vector<std::pair<std::uint64_t, int>>{
             {0, 92}, {450'000'000, 96}, {899'999'999, 99}, {900'000'000, 99}, {UINT64_MAX, 99}}) {
        progress(position);
        const UploadRow row = ctx->ui.lock()->uploads["k"];
        EXPECT_EQ(row.pct, pct) << position;
        EXPECT_EQ(row.state, UploadState::Uploading);
        EXPECT_EQ(row.note, "Uploading the finished lesson");
    }
    // A size of zero must not lead to a division by zero; the row stays at the start of the
    // stretch.
    local_upload_progress(*ctx, "k", "Class", 0)(0);
    EXPECT_EQ(ctx->ui.lock()->uploads["k"].pct, 92);
}

TEST_F(MakeLocallyTest, ARecordingIsMadeHereEveryFileStoredAndTheLessonFinished) {
    const LocalResult result = make();
    const auto& made = outcome_as<LocalResult::Made>(result);
    EXPECT_EQ(made.job_id, "job-1");
    EXPECT_EQ(made.recording_id, "rec-1");

    std::vector<std::string> road;
    for (const Request& r : service.requests()) {
        road.push_back(r.method + " " + r.path);
    }
    // Stops the test before road is indexed. Only the first two requests and the last are checked
    // by position; the PUTs of the copies are counted, so their order is left open.
    ASSERT_GE(road.size(), 3u);
    EXPECT_EQ(road[0], "POST /api/lessons/local");
    EXPECT_EQ(service.requests()[0].body,
              R"({"duration_s":12.5,"options":{"layout":"studio"},"source_name":"video1.mp4",)"
              R"("title":"Class"})");
    EXPECT_EQ(road[1], "POST /files");
    EXPECT_EQ(road.back(), "POST /api/lessons/local/job-1/finish");
    EXPECT_EQ(service.count("PUT", "/store/poster"), 1u);
    EXPECT_EQ(service.count("PUT", "/store/strip"), 1u);
    EXPECT_EQ(service.count("PUT", "/store/wave"), 1u);

    // Needed before the comparison below, which would also hold if both the file and the upload
    // were empty.
    ASSERT_FALSE(video_at_finish.empty());
    EXPECT_EQ(storage.bytes("/files/1"), video_at_finish);
    EXPECT_EQ(storage.bytes("/store/poster"), "poster");
    EXPECT_EQ(storage.bytes("/store/strip"), "strip-bytes");

    ASSERT_EQ(finishes.size(), 1u);
    const ordered_json body = ordered_json::parse(finishes[0].body);
    std::vector<std::string> members;
    for (const auto& [name, value] : body.items()) {
        members.push_back(name);
    }
    // ordered_json keeps the members as they were sent, so this pins their order in the text as
    // well as their names.
    EXPECT_EQ(members, (std::vector<std::string>{"bytes", "duration_s", "height", "plan", "proxies",
                                                 "report", "width"}));
    EXPECT_EQ(body["bytes"], video_at_finish.size());
    // About one second, not the 12.5 given to make(): the length is that of the finished video.
    EXPECT_NEAR(body["duration_s"].get<double>(), 1.0, 0.2);
    EXPECT_EQ(body["width"], 160);
    EXPECT_EQ(body["height"], 120);
    EXPECT_EQ(body["plan"].dump(), R"({"cuts":[[0,1]],"layout":"studio"})");
    EXPECT_EQ(body["proxies"].dump(),
              R"({"camera":false,"screen":false,"strip":true,"strip_n":12,"wave":true})");
    EXPECT_EQ(body["report"], "report of qv-job1");

    EXPECT_TRUE(logged(key + ": making on this computer as job job-1 in " + path_text(jobdir)));
    EXPECT_TRUE(logged(key + ": made on this computer and finished as job job-1"));
    // A successful finish removes the job folder and the saved record, so the next make() for this
    // recording would ask for a new job.
    EXPECT_FALSE(fs::exists(jobdir));
    EXPECT_EQ(recorded(), std::nullopt);
    EXPECT_TRUE(fs::exists(file));  // the recording, linked from raw, is untouched
    EXPECT_EQ(row().pct, 99);
}

TEST_F(MakeLocallyTest, JobRequestOutcomes) {
    struct Case {
        Answer answer;
        // A string stands for CannotMake with that text, an ApiError for Interrupted with that
        // error.
        std::variant<std::string, ApiError> expected;
    };
    // A server without the route and an answer without a usable job_id both mean that the lesson
    // can't be made here. An id of the wrong type and a body that isn't an object get the same
    // text. Server trouble and the free limit are interruptions instead, with no recording id
    // since no job was created.
    const std::vector<Case> cases = {
        {{404, R"({"error":"not found"})"}, std::string("server has no /api/lessons/local")},
        {{500, ""}, ApiError::server_trouble(500)},
        {{200, R"({"job_id": 42})"}, std::string("no job_id from /api/lessons/local")},
        {{200, R"([])"}, std::string("no job_id from /api/lessons/local")},
        {{402, R"({"error":"used"})"}, ApiError::free_limit("used")},
    };
    for (const Case& c : cases) {
        service.on("POST", "/api/lessons/local", std::vector<Answer>{c.answer});
        const LocalResult result = make();
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(outcome_as<LocalResult::CannotMake>(result).text, *text);
        } else {
            const auto& stopped = outcome_as<LocalResult::Interrupted>(result);
            EXPECT_EQ(stopped.recording_id, std::nullopt);
            EXPECT_EQ(stopped.error, std::get<ApiError>(c.expected));
        }
    }
    // None of the cases got far enough to make a folder or start the engine.
    EXPECT_FALSE(fs::exists(data / "jobs"));
    EXPECT_FALSE(engine_ran());

    // The service would still answer 402 here, so the different text shows that the switch is
    // looked at before the answer to a job request could count.
    ScopedEnv off("QUORVELLA_LOCAL", "0");
    EXPECT_EQ(outcome_as<LocalResult::CannotMake>(make()).text, "no engine in this build");
}

TEST_F(MakeLocallyTest, AResumedJobSendsOnlyWhatIsLeftAndSkipsWhatCannotGo) {
    ordered_json targets = uploads();
    targets.erase("wave");        // no target: skipped without a word
    targets["screen"] = nullptr;  // a null target: the same
    targets["camera"] = {{"url", service.base() + "/store/camera"}};  // no camera copy
    storage.refuse("/store/strip");
    // Each role now has its own reason not to arrive: poster was sent before, wave has no target,
    // screen has a null one, camera has no copy, and strip is refused by the storage.
    rendered_job({"video", "poster"}, targets, copies_in_work());

    const LocalResult result = make();
    EXPECT_EQ(outcome_as<LocalResult::Made>(result).job_id, "job-1");
    EXPECT_FALSE(engine_ran());
    EXPECT_EQ(service.count("POST", "/api/lessons/local"), 0u);
    EXPECT_EQ(service.count("POST", "/files"), 0u);
    EXPECT_EQ(service.count("PUT", "/store/poster"), 0u);
    // The refused copy is tried once, and its 403 does not stop the lesson from being finished.
    EXPECT_EQ(service.count("PUT", "/store/strip"), 1u);
    EXPECT_EQ(service.count("PUT", "/store/camera"), 0u);
    EXPECT_EQ(service.count("PUT", "/store/wave"), 0u);
    EXPECT_TRUE(logged(key + ": optional strip not uploaded: storage PUT 403 Forbidden: no"));
    std::size_t optional_lines = 0;
    for (const std::string& line : testing::log_texts(data)) {
        optional_lines += line.find(": optional ") != std::string::npos ? 1 : 0;
    }
    // Only the refusal is logged; the roles that lack a target or a copy are passed over in
    // silence.
    EXPECT_EQ(optional_lines, 1u);
    ASSERT_EQ(finishes.size(), 1u);
    const json body = json::parse(finishes[0].body);
    // strip is false because its upload failed, yet strip_n still carries the 7 from proxies.json.
    // The screen copy on disk doesn't count either, as it was never uploaded.
    EXPECT_EQ(body["proxies"].dump(),
              R"({"camera":false,"screen":false,"strip":false,"strip_n":7,"wave":false})");
    EXPECT_EQ(body["bytes"], 9000);
    EXPECT_EQ(body["plan"], nullptr);
    EXPECT_EQ(body["report"], nullptr);
    EXPECT_EQ(body["width"], 0);
    EXPECT_EQ(body["duration_s"], 12.5);  // no probe of these bytes: the recording's own
}

TEST_F(MakeLocallyTest, AVideoUploadThatGoesOfflineResumesFromTheServersOffset) {
    // Makes the unanswered second PATCH give up after a short wait instead of holding up the test.
    ScopedEnv stall("QUORVELLA_STALL_SECS", "1");
    rendered_job({}, uploads(), json::object());
    storage.go_quiet = true;
    const LocalResult first = make();
    const auto& stopped = outcome_as<LocalResult::Interrupted>(first);
    EXPECT_EQ(stopped.recording_id, "rec-1");
    EXPECT_EQ(stopped.error, ApiError::no_network());
    // The address of the upload is saved although the video is not yet in sent. That address is
    // what lets the next attempt go on with the same upload instead of creating another.
    ASSERT_TRUE(recorded());
    EXPECT_EQ(recorded()->tus,
              (std::map<std::string, std::string>{{"video", service.base() + "/files/1"}}));
    EXPECT_TRUE(recorded()->sent.empty());
    EXPECT_EQ(storage.bytes("/files/1").size(), 4000u);
    EXPECT_TRUE(finishes.empty());

    storage.go_quiet = false;
    // From here on the counts cover the second attempt alone.
    service.clear_requests();
    const LocalResult second = make();
    EXPECT_EQ(outcome_as<LocalResult::Made>(second).job_id, "job-1");
    std::vector<std::string> offsets;
    for (const Request& r : service.requests()) {
        if (r.method == "PATCH") {
            offsets.push_back(r.header("upload-offset"));
        }
    }
    // The HEAD answers 4000, so the rest goes out as bytes 4000 to 7999 and then the last 1000
    // from 8000. Starting over would show an offset of 0 and a new POST to /files.
    EXPECT_EQ(offsets, (std::vector<std::string>{"4000", "8000"}));
    EXPECT_EQ(service.count("HEAD", "/files/1"), 1u);
    EXPECT_EQ(service.count("POST", "/files"), 0u);
    EXPECT_EQ(storage.bytes("/files/1"), std::string(9000, 'v'));
}

TEST_F(MakeLocallyTest, FinishRefusalsKeepOrDropTheJob) {
    // The video counts as sent and there are no copies, so each make() goes straight to the finish
    // request.
    rendered_job({"video"}, uploads(), json::object());
    answer_finish({409, R"({"error":"conflict"})"});
    const LocalResult refused = make();
    const auto& conflict = outcome_as<LocalResult::Interrupted>(refused);
    EXPECT_EQ(conflict.recording_id, "rec-1");
    EXPECT_EQ(conflict.error, ApiError::server_trouble(409));
    // After a conflict the job and its folder stay, which is what makes the second make() below
    // reach the finish again.
    EXPECT_TRUE(recorded());
    EXPECT_TRUE(fs::exists(jobdir));

    // The free limit: no later attempt can finish it, so nothing is kept.
    answer_finish({402, R"({"error":"free lessons used"})"});
    const LocalResult at_limit = make();
    const auto& limit = outcome_as<LocalResult::Interrupted>(at_limit);
    EXPECT_EQ(limit.error, ApiError::free_limit("free lessons used"));
    EXPECT_EQ(recorded(), std::nullopt);
    EXPECT_FALSE(fs::exists(jobdir));
}

TEST_F(MakeLocallyTest, KeepJobdirOnlyForOneAndNoVideoTargetStillFinishes) {
    ordered_json targets = uploads();
    targets.erase("video");
    // Only the exact value 1 keeps the folder; "true" counts as not set.
    for (const auto& [keep_value, kept] :
         std::vector<std::pair<std::string, bool>>{{"true", false}, {"1", true}}) {
        ScopedEnv keep_jobdir("QUORVELLA_KEEP_JOBDIR", keep_value);
        finishes.clear();
        // Planted anew in each round, because a finished job loses its record whether or not its
        // folder is kept.
        rendered_job({}, targets, json::object());
        EXPECT_EQ(outcome_as<LocalResult::Made>(make()).job_id, "job-1");
        EXPECT_EQ(fs::exists(jobdir), kept) << keep_value;
        EXPECT_EQ(recorded(), std::nullopt);
        EXPECT_EQ(finishes.size(), 1u);
    }
    EXPECT_EQ(service.count("POST", "/files"), 0u);
}

TEST_F(MakeLocallyTest, ARenderThatFailsOrLeavesNoVideoCannotBeMadeHere) {
    {
        ScopedEnv fails("QV_ENGINE_EXIT", "2");
        const LocalResult result = make();
        const auto& failed = outcome_as<LocalResult::CannotMake>(result);
        EXPECT_TRUE(failed.text.starts_with("engine exited exit status: 2: ")) << failed.text;
    }
    ASSERT_TRUE(recorded());  // recorded before the render, for the caller to drop
    EXPECT_FALSE(recorded()->rendered);
    {
        ScopedEnv no_video("QV_ENGINE_NO_VIDEO", "1");
        EXPECT_EQ(outcome_as<LocalResult::CannotMake>(make()).text,
                  "engine finished without " + path_text(output_video(jobdir)));
    }
    // Two attempts but one job request: the second one took up the recorded job and ran its render
    // again, since the job was not yet marked as rendered.
    EXPECT_EQ(service.count("POST", "/api/lessons/local"), 1u);
    EXPECT_TRUE(finishes.empty());
}

TEST_F(MakeLocallyTest, AnEmptyVideoIsNoLesson) {
    {
        ScopedEnv empty("QV_ENGINE_EMPTY_VIDEO", "1");
        EXPECT_EQ(outcome_as<LocalResult::CannotMake>(make()).text,
                  "engine finished with an empty " + path_text(output_video(jobdir)));
    }
    // Also a stored job that counts as rendered.
    rendered_job({}, uploads(), copies_in_work());
    testing::write_file(output_video(jobdir), "");
    // The first half did run the engine. Removing its record makes engine_ran() speak for the
    // second attempt only.
    fs::remove(dir / "engine-calls");
    EXPECT_EQ(outcome_as<LocalResult::CannotMake>(make()).text,
              "engine finished with an empty " + path_text(output_video(jobdir)));
    EXPECT_FALSE(engine_ran());
    EXPECT_TRUE(finishes.empty());
    EXPECT_EQ(service.count("POST", "/files"), 0u);
}

// The outside folder is named and filled like a real job folder, so a check of the name or the
// contents would accept it. The second path lies in the jobs folder but is a link to the same
// place, so a check of the path text alone would accept that one too.
TEST_F(MakeLocallyTest, AStoredJobFolderThatIsNotOursIsNeverUsed) {
    const fs::path outside = dir / "Documents" / "qv-job1";
    fs::create_directories(outside / "out");
    testing::write_file(outside / "engine.log", "the teacher's notes");
    testing::write_file(outside / "out" / "qv-job1.mp4", "precious");
    fs::create_directories(data / "jobs");
    fs::create_symlink(outside, data / "jobs" / "qv-linked");
    for (const fs::path& stored : {outside, data / "jobs" / "qv-linked"}) {
        record_local_job(*ctx, key,
                         LocalJob{"job-1", "rec-1", path_text(stored), uploads(), false, {}, {}});
        EXPECT_EQ(outcome_as<LocalResult::CannotMake>(make()).text,
                  "can't make " + path_text(stored) + ": not a job folder of this application");
        // What the caller does with a job that cannot be made here.
        remove_dropped_job_folder(data, path_text(stored));
        EXPECT_FALSE(engine_ran()) << stored;
        EXPECT_EQ(testing::read_file(outside / "engine.log"), "the teacher's notes") << stored;
        EXPECT_EQ(testing::read_file(outside / "out" / "qv-job1.mp4"), "precious") << stored;
    }
    EXPECT_EQ(service.count("POST", "/api/lessons/local"), 0u);
}

TEST_F(MakeLocallyTest, EachJobIsMadeFromItsOwnRecording) {
    // With this setting the video carries the content of the recording in the job's raw folder, so
    // the uploaded bytes tell which recording was used.
    ScopedEnv from_raw("QV_ENGINE_VIDEO_FROM_RAW", "1");
    // The first job, parked for a retry in the folder its id gives.
    const fs::path first_recording = dir / "First" / "video1.mp4";
    fs::create_directories(first_recording.parent_path());
    testing::write_file(first_recording, "the first recording");
    const fs::path parked = data / "jobs" / "qv-AAAAAAAAAAAAAAAA";
    ASSERT_TRUE(prepare_job_folder(*ctx, "AAAAAAAAAAAAAAAA-1", first_recording.parent_path(),
                                   first_recording, ordered_json()));
    ASSERT_TRUE(fs::exists(parked / "raw" / "video1.mp4"));

    // The two ids differ only at their end, which the parked folder's name does not contain. A
    // folder named by the same rule would be the first job's, and the second lesson would be made
    // from the wrong recording.
    ordered_json second = job_answer();
    second["job_id"] = "AAAAAAAAAAAAAAAA-2";
    service.on("POST", "/api/lessons/local", std::vector<Answer>{{200, second.dump()}});
    service.on("POST", "/api/lessons/local/AAAAAAAAAAAAAAAA-2/finish",
               std::vector<Answer>{{200, "{}"}});
    EXPECT_EQ(outcome_as<LocalResult::Made>(make()).job_id, "AAAAAAAAAAAAAAAA-2");
    EXPECT_EQ(storage.bytes("/files/1"), "the recording");
    EXPECT_EQ(testing::read_file(parked / "raw" / "video1.mp4"), "the first recording");
    EXPECT_FALSE(fs::exists(data / "jobs" / "qv-AAAAAAAAAAAAAAAA-2"));
}

TEST_F(MakeLocallyTest, APauseDuringTheEditorCopiesRunsThemAgainNextTime) {
    {
        ScopedEnv hung("QV_ENGINE_PROXIES_HOLD_SECS", "300");
        // make() blocks while the engine holds, so it runs on its own thread and this one sets the
        // pause once the copies have begun.
        auto making = std::async(std::launch::async, [this] { return make(); });
        while (engine_calls("proxies") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ctx->paused_flag->store(true);
        // Five seconds is far below the 300 the engine would hold, so a return in time means the
        // pause cut the copies short.
        ASSERT_EQ(making.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(outcome_as<LocalResult::Interrupted>(making.get()).error.kind,
                  ApiError::Kind::Paused);
        // The render is saved as done before the copies start. That is why the next attempt
        // repeats only the copies: one run in total, but two calls for proxies.
        EXPECT_TRUE(recorded()->rendered);
        EXPECT_EQ(service.count("POST", "/files"), 0u);
    }
    ctx->paused_flag->store(false);
    EXPECT_EQ(outcome_as<LocalResult::Made>(make()).job_id, "job-1");
    EXPECT_EQ(engine_calls("run"), 1u);
    EXPECT_EQ(engine_calls("proxies"), 2u);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(json::parse(finishes[0].body)["proxies"]["strip_n"], 12);
}

TEST_F(MakeLocallyTest, TheStatusLineFollowsTheUploadOfTheVideo) {
    rendered_job({}, uploads(), copies_in_work());  // 9000 bytes in chunks of 4000
    EXPECT_EQ(outcome_as<LocalResult::Made>(make()).job_id, "job-1");
    std::lock_guard lock(statuses_lock);
    ASSERT_FALSE(statuses.empty());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_TRUE(statuses[i].starts_with("Making \u201cClass\u201d on this computer \u2014 "))
            << statuses[i];
        // Progress that leaves the text the same must not be reported again, so no two neighbours
        // may be equal.
        if (i > 0) {
            EXPECT_NE(statuses[i], statuses[i - 1]) << "shown again unchanged";
        }
    }
    EXPECT_EQ(statuses.back(), "Making \u201cClass\u201d on this computer \u2014 99%");
    // The first chunk is 4000 of 9000 bytes, a little under half, so it shows 95, just below the
    // 96 of the halfway point. Seeing it proves that the line moves during the upload and not just
    // at its ends.
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          "Making \u201cClass\u201d on this computer \u2014 95%") !=
                statuses.end());
}

}  // namespace
}  // namespace qv

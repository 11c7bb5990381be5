#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/wake.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/tus_storage.h"
#include "local/job_folder.h"
#include "ui/status_line.h"
#include "upload/upload_session.h"
#include "watcher/debug_form.h"
#include "watcher/pipeline.h"
#include "watcher/scanner.h"
#include "watcher/upload_failure.h"
#include "watcher/upload_progress.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClosedPort;
using testing::FakeService;
using testing::FakeShell;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TusStorage;
using Answer = FakeService::Answer;
using Request = FakeService::Request;
using FailureKind = UploadFailure::Kind;

// Expected messages name the host through this constant, so they hold for whatever SERVICE_HOST is
// set to.
const std::string kHost(SERVICE_HOST);

// Writes v as four bytes, most significant first, as MP4 fields need. It fills from the last byte
// while shifting v down: 1000 (0x3E8) becomes 00 00 03 E8.
std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, v >>= 8) {
        s[i] = static_cast<char>(v & 0xFF);
    }
    return s;
}

// An MP4 box is its length, a four-character type and the payload. The length counts its own four
// bytes and the type too, hence the 8: an empty payload still gives a box of length 8. A type of
// any other length would break the count.
std::string box(const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

// An MP4 whose movie header gives the duration, followed by media bytes.
std::string mp4_of(std::uint32_t milliseconds, std::size_t media_bytes) {
    // Version 0 layout: version and flags, creation time, modification time, timescale, duration,
    // then 80 zero bytes for the remaining fields. A timescale of 1000 units per second is what
    // lets the duration be given in milliseconds: 4900 reads as 4.9 s.
    const std::string mvhd = box("mvhd", be32(0) + be32(0) + be32(0) + be32(1000) +
                                             be32(milliseconds) + std::string(80, '\0'));
    std::string media(media_bytes, '\0');
    // The pattern differs between neighbouring chunks, so comparing stored bytes with the file
    // catches a repeated or misplaced chunk. Moving 1000 bytes on changes the value by 13000 +
    // 200, which is 144 modulo 256, so no byte equals the one a chunk later.
    for (std::size_t i = 0; i < media_bytes; ++i) {
        media[i] = static_cast<char>(i * 13 + i / 5);
    }
    // The boxes around the media add 144 bytes: 20 for ftyp, 116 for moov with its mvhd, 8 for the
    // mdat header. Tests that need an exact file size count on this, so changing a box here shifts
    // their chunk boundaries.
    return box("ftyp", "isom" + be32(0x200) + "isom") + box("moov", mvhd) + box("mdat", media);
}

// Fixture for one recording folder with a signed-in session and a service whose default answers
// let an upload succeed. Member order matters: service comes first because the environment
// override, the storage and the session all take its address while they are being constructed.
struct PipelineTest : testing::CtxTest {
    PipelineTest() : testing::CtxTest({.data_folder = "data"}) {}

    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};
    // Small chunks make a few kilobytes span several PATCH requests, so a test can stop an upload
    // part way. The default candidate of 5144 bytes needs six of them.
    ScopedEnv chunk{"QUORVELLA_CHUNK_BYTES", "1000"};
    TusStorage storage{service};
    // Both tables live in the fixture and are handed to every run(), so failure and refusal counts
    // carry over from one run to the next, as they must for back-off and for the second refusal to
    // be noticed.
    RetryTablePtr retry_table = std::make_shared<RetryTable>();
    RefusalsPtr refusals = std::make_shared<Refusals>();
    fs::path folder = dir / "2024-05-01 10.00.00 Class";
    // The state's done, manual and local entries, the shown row, the retry entry and the refusal
    // count are all looked up under this text. Offline failures use a second key derived from it
    // by offline_key.
    std::string key = path_text(folder);
    // The expiry lies far in the future, so no refresh happens unless a test forces one. This is a
    // copy: a test that changes it must assign it to ctx->state again before the pipeline sees the
    // change.
    Session session{"tok", "refresh", 4'000'000'000, service.base(), "anon", {}};

    void SetUp() override {
        fs::create_directories(folder);
        State state;
        state.session = session;
        make(std::move(state));
        // The default answers take a recording through to a queued lesson. Tests replace single
        // routes by calling on() again with the same method and path.
        service.on("POST", "/api/recordings", std::vector<Answer>{{200, recording_answer()}});
        service.on("POST", "/api/jobs", std::vector<Answer>{{200, R"({"id":"job1"})"}});
        service.on("POST", "/auth/v1/token",
                   std::vector<Answer>{{200, R"({"access_token":"tok2","refresh_token":"r2",)"
                                             R"("expires_in":3600})"}});
        (void)LESSONS_WAKE.take();
    }

    // Offers a resumable tus upload whose endpoint is the fake service itself, which brings the
    // file's bytes to storage. A test that wants a presigned PUT or a malformed offer has to
    // script its own answer.
    std::string recording_answer() const {
        return json{{"recording_id", "rec1"},
                    {"uploads",
                     {{"screen",
                       {{"key", "u/rec1.mp4"},
                        {"tus", {{"endpoint", service.base() + "/files"}, {"bucket", "b"}}}}}}}}
            .dump();
    }

    // Writes the file anew at the same path on each call, so a later candidate replaces an earlier
    // one. The size is read back from disk and so includes the MP4 boxes: 5000 media bytes give
    // 5144.
    Candidate candidate(std::uint32_t milliseconds, std::size_t media_bytes = 5000) {
        const fs::path file = folder / "video1.mp4";
        testing::write_file(file, mp4_of(milliseconds, media_bytes));
        return Candidate{folder, file, {}, fs::file_size(file), "Class"};
    }
    // Calls the pipeline synchronously, so all its effects can be checked on return. A LocalMaking
    // without find_engine, which is the default argument, is swapped for the built-in one; tests
    // of local making pass their own functions.
    void run(const Candidate& c, bool dry_run = false, const LocalMaking& local = {}) {
        run_pipeline(local.find_engine ? local : built_in_local_making(), ctx, c, c.name, dry_run,
                     retry_table, refusals);
    }

    // Returns a copy, so the ui lock is released before the caller compares anything. A missing
    // row comes back as a default UploadRow, which is how a test checks that no row was written.
    UploadRow row() {
        auto ui = ctx->ui.lock();
        const auto found = ui->uploads.find(key);
        return found == ui->uploads.end() ? UploadRow{} : found->second;
    }
    std::string status() { return ctx->ui.lock()->status_line; }
    // Reads the state file back instead of looking at ctx->state, so a passing check also proves
    // that the entry was saved and would survive a restart.
    std::optional<Done> done() {
        const State saved = load_state(data);
        const auto found = saved.done.find(key);
        return found == saved.done.end() ? std::nullopt : std::optional(found->second);
    }
    // Takes the full table key, so the same helper reads the ordinary count under key and the
    // offline count under offline_key(key). No entry gives nullopt, which differs from an entry
    // with zero attempts.
    std::optional<RetryEntry> entry(const std::string& name) {
        auto entries = retry_table->lock();
        const auto found = entries->find(name);
        return found == entries->end() ? std::nullopt : std::optional(found->second);
    }
    std::vector<std::string> logs() { return testing::log_texts(data); }
    // Matches a whole log text, not a part of one, so any change in the pipeline's wording shows
    // up here.
    bool logged(const std::string& text) {
        const auto lines = logs();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Counts calls to the API and to tus storage but leaves out token requests under /auth and
    // presigned PUTs. Zero means that nothing about the recording was sent, even if a token was
    // refreshed.
    std::size_t api_requests() {
        std::size_t n = 0;
        for (const Request& r : service.requests()) {
            n += r.path.starts_with("/api/") || r.path.starts_with("/files") ? 1 : 0;
        }
        return n;
    }
};

TEST_F(PipelineTest, OnlyRecordingsKnownToBeShorterThanFiveSecondsAreSkipped) {
    struct Case {
        std::string name;
        std::string bytes;
        bool skipped;
    };
    // The limit is exclusive: 4.9 s is skipped and exactly 5.0 s is uploaded. A file with no
    // readable duration is uploaded as well, since an unknown length must not cost the teacher a
    // recording.
    const std::vector<Case> cases = {
        {"4.9 s", mp4_of(4900, 10), true},
        {"5.0 s", mp4_of(5000, 10), false},
        {"no movie header", std::string(5000, 'x'), false},
    };
    for (const Case& c : cases) {
        const fs::path file = folder / "video1.mp4";
        testing::write_file(file, c.bytes);
        service.clear_requests();
        // All cases share one folder and thus one key, so the finish entry of the case before has
        // to go first.
        ctx->state.lock()->done.clear();
        run(Candidate{folder, file, {}, c.bytes.size(), "Class"});
        if (c.skipped) {
            EXPECT_EQ(api_requests(), 0u);
            EXPECT_TRUE(logged("skipped " + path_text(file) + " (Some(4.9) s, shorter than 5 s)"));
            ASSERT_TRUE(done());
            EXPECT_EQ(done()->title, "Class");
            EXPECT_EQ(done()->recording_id, std::nullopt);
            EXPECT_EQ(done()->note, "skipped: shorter than 5 seconds");
            EXPECT_EQ(row().state, UploadState::Skipped);
            EXPECT_EQ(row().note, "Shorter than 5 seconds \u2014 not uploaded");
        } else {
            EXPECT_EQ(service.count("POST", "/api/recordings"), 1u) << c.name;
            EXPECT_EQ(row().state, UploadState::Done) << c.name;
        }
    }
}

TEST_F(PipelineTest, AFileThatIsNotRegularIsRefusedWithoutBeingRead) {
    // Opening a FIFO for reading blocks until some process opens it for writing. A pipeline that
    // opened the file before checking its type would hang this test instead of failing it.
    const fs::path fifo = folder / "video1.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    run(Candidate{folder, fifo, {}, 0, "Class"});  // returns: nothing waits for a writer
    EXPECT_EQ(api_requests(), 0u);
    EXPECT_EQ(row().state, UploadState::Skipped);
    EXPECT_EQ(row().note, "Not a regular file \u2014 not uploaded");
    EXPECT_TRUE(logged("not a regular file, not uploaded: " + path_text(fifo)));
    // Unlike a recording that is too short, this one gets no finish entry.
    EXPECT_FALSE(done());
}

TEST_F(PipelineTest, HeldRecordingSaysOnceWhatItWouldSendAndSendsNothing) {
    // 7600 ms and 2,500,144 bytes show the two roundings: the log line says 8.0 s and 2 MB, while
    // the request body keeps 7.6 and the exact byte count.
    const Candidate c = candidate(7600, 2'500'000);
    const std::string path = path_text(c.file);
    // The JSON keys stand in alphabetical order because nlohmann::json sorts object keys when it
    // writes them. Ids and URLs that the service would have returned appear as placeholders, since
    // no request is made to obtain them.
    const std::vector<std::string> held = {
        "finished recording: " + path + " (2 MB, Some(8.0) s)",
        "DRY RUN POST " + service.base() +
            R"(/api/recordings {"duration_s":7.6,"files":{"screen":{"bytes":)" +
            std::to_string(c.size) +
            R"(,"name":"video1.mp4","type":"video/mp4"}},"title":"Class"})",
        "DRY RUN PUT <presigned uploads.screen.url> " + std::to_string(c.size) + " bytes from " +
            path,
        "DRY RUN POST " + service.base() +
            R"(/api/jobs {"options":{"layout":"studio"},"recording_id":"<recording_id>"})",
    };
    struct Case {
        std::string name;
        bool signed_in;
        bool dry_run;
    };
    for (const Case& hold : {Case{"signed out", false, false}, Case{"dry run", true, true}}) {
        // Each case must begin with no row and no log file. The exact comparison with the four
        // held lines then shows that two runs together wrote them just once.
        ctx->ui.lock()->uploads.clear();
        std::filesystem::remove(data / "quorvella.log");
        if (hold.signed_in) {
            ctx->state.lock()->session = session;
        } else {
            ctx->state.lock()->session.reset();
        }
        run(c, hold.dry_run);
        run(c, hold.dry_run);  // the next scan's pick writes nothing more
        EXPECT_EQ(logs(), held) << hold.name;
        // The wording is the same for both cases: a dry run asks for a sign-in even though a
        // session is present.
        EXPECT_EQ(status(), "Found \u201cClass\u201d \u2014 sign in to upload it");
        EXPECT_EQ(row().state, UploadState::Signin);
        EXPECT_EQ(row().note, "Sign in to upload");
        EXPECT_EQ(api_requests(), 0u) << hold.name;
        EXPECT_FALSE(ctx->recording_busy.load());
    }
    // Signed in again: the next pick uploads it.
    run(c);
    EXPECT_EQ(row().state, UploadState::Done);
}

TEST_F(PipelineTest, UploadedRecordingIsFinishedEverywhere) {
    const Candidate c = candidate(60'000, 3500);
    {
        auto state = ctx->state.lock();
        // The key is listed twice to check that finishing removes every occurrence while another
        // recording's entry stays. The surrounding block drops the state lock before run(),
        // because the pipeline needs that lock to record its result.
        state->manual = {key, "/other.mp4", key};
        state->manual_bookmarks[key] = {1, 2};
    }
    (*retry_table->lock())[key] = RetryEntry{3, 0};
    (*retry_table->lock())[offline_key(key)] = RetryEntry{2, 0};
    (*refusals->lock())[key] = 1;

    run(c);

    EXPECT_TRUE(logged("uploading " + path_text(c.file) + " as \u201cClass\u201d (" +
                       std::to_string(c.size) + " bytes)"));
    EXPECT_TRUE(logged("uploaded; recording rec1; lesson queued"));
    EXPECT_EQ(storage.bytes(), testing::read_file(c.file));
    ASSERT_TRUE(done());
    // The finish time can't be predicted, so the entry's own value is put into the expected one
    // and the other fields are compared exactly.
    EXPECT_EQ(*done(), (Done{"Class", "rec1", done()->at, "lesson queued"}));
    const State saved = load_state(data);
    EXPECT_EQ(saved.manual, std::vector<std::string>{"/other.mp4"});
    EXPECT_TRUE(saved.manual_bookmarks.empty());
    EXPECT_TRUE(saved.inflight.empty());
    EXPECT_EQ(entry(key), std::nullopt);
    EXPECT_EQ(entry(offline_key(key)), std::nullopt);
    EXPECT_TRUE(refusals->lock()->empty());
    EXPECT_EQ(row().state, UploadState::Done);
    EXPECT_EQ(row().pct, 100);
    EXPECT_EQ(row().note, "Uploaded \u2014 making your lesson");
    EXPECT_EQ(status(),
              "\u201cClass\u201d uploaded \u2014 we'll tell you when the lesson is ready");
    // The wake-up is what makes the lessons side look for the new lesson. SetUp takes any signal
    // left by an earlier test, so a true here comes from this run.
    EXPECT_TRUE(LESSONS_WAKE.take());
    EXPECT_TRUE(ctx->recording_busy.load());  // the recording task clears it
}

TEST_F(PipelineTest, LessonRefusedForTheFreeLimitFinishesAsALimitRow) {
    // The 402 comes from the job request, after the file is already stored. The recording
    // therefore counts as finished: it keeps its recording id and gets no retry entry, and just
    // the lesson is missing.
    service.on("POST", "/api/jobs", std::vector<Answer>{{402, R"({"error":"3 of 3 \"free\""})"}});
    run(candidate(60'000));
    EXPECT_TRUE(logged(R"(uploaded Some("rec1"), lesson not started: 3 of 3 "free")"));
    ASSERT_TRUE(done());
    EXPECT_EQ(done()->note, "free limit: 3 of 3 \"free\"");
    EXPECT_EQ(done()->recording_id, "rec1");
    const std::string note =
        "No lesson made \u2014 this account has used its free lessons; see your account on " +
        kHost;
    EXPECT_EQ(row().state, UploadState::Limit);
    EXPECT_EQ(row().pct, 100);
    EXPECT_EQ(row().note, note);
    EXPECT_EQ(status(), "\u201cClass\u201d uploaded \u2014 this account has used its free lessons");
    EXPECT_EQ(entry(key), std::nullopt);
    // What the next start shows for it.
    const auto restored = finished_status_words(key, *done());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->state, UploadState::Limit);
    EXPECT_EQ(restored->note, note);
}

TEST_F(PipelineTest, FailureKindsOfErrors) {
    struct Case {
        ApiError error;
        UploadFailure failure;
    };
    // Trouble is the one kind here that carries a code, the HTTP status of the server's answer.
    // The others hold 0, even where the error itself had a status such as 403.
    const std::vector<Case> cases = {
        {ApiError::no_network(), {FailureKind::Offline, 0}},
        {ApiError::server_trouble(503), {FailureKind::Trouble, 503}},
        {ApiError::storage_refused(), {FailureKind::Blocked, 0}},
        {ApiError::storage_conflict(), {FailureKind::Conflict, 0}},
        // Decided by what the error is, never by its words.
        {ApiError::other("storage refused", 403), {FailureKind::Failed, 0}},
        {ApiError::other("storage conflict"), {FailureKind::Failed, 0}},
        {ApiError::other("storage PUT 403 Forbidden: ", 403), {FailureKind::Failed, 0}},
        {ApiError::signed_out(), {FailureKind::Failed, 0}},
        {ApiError::free_limit("x"), {FailureKind::Failed, 0}},
        {ApiError::paused(), {FailureKind::Failed, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_kind_of(c.error), c.failure) << c.error.to_string();
    }
    EXPECT_EQ((UploadFailure{FailureKind::Trouble, 503}).debug_text(), "Trouble(503)");
    EXPECT_EQ((UploadFailure{FailureKind::Conflict, 0}).debug_text(), "Conflict");
}

TEST_F(PipelineTest, EachFailureKindWritesItsRowStatusAndNextTry) {
    // The clock stands still unless a test advances it, so next-try times can be compared for
    // equality and not just within a margin.
    ManualClock clock;
    ScopedClock installed(clock);
    struct Case {
        UploadFailure failure;
        UploadState state;
        std::string note;
        std::string status;
        // Seconds until the next try after each of several failures in a
        // row; none: parked.
        std::vector<std::optional<std::uint64_t>> delays;
        std::uint32_t attempts_after;
    };
    const std::optional<std::uint64_t> parked;
    // The delays double up to a ceiling: trouble goes 60, 120, 240, 480, 960 and then 1800 where
    // doubling would give 1920. Offline goes 30, 60, 120 and stays there, and checking is a flat
    // 20. An empty delay means that the upload waits for the user, not for a time.
    const std::vector<Case> cases = {
        {{FailureKind::Trouble, 503},
         UploadState::Trouble,
         kHost + " is having trouble",
         kHost + " is having trouble \u2014 your upload waits",
         {60, 120, 240, 480, 960, 1800, 1800},
         7},
        {{FailureKind::Failed, 0},
         UploadState::Failed,
         "Upload failed",
         "Upload of \u201cClass\u201d failed \u2014 it tries again by itself",
         {60, 120},
         2},
        {{FailureKind::Offline, 0},
         UploadState::Offline,
         "No internet",
         "\u201cClass\u201d waits for internet",
         {30, 60, 120, 120},
         2},
        {{FailureKind::Checking, 0},
         UploadState::Checking,
         "Checking your account\u2026",
         "Checking your account\u2026",
         {20, 20},
         2},
        {{FailureKind::Account, 0},
         UploadState::Account,
         "Quorvella couldn't confirm your account for this upload",
         "Sign in again to finish an upload",
         {parked},
         2},
        {{FailureKind::Blocked, 0},
         UploadState::Blocked,
         kHost + " refused this upload. If it keeps happening, write to support@" + kHost,
         "\u201cClass\u201d was refused by " + kHost,
         {parked},
         2},
        {{FailureKind::Conflict, 0},
         UploadState::Conflict,
         "Couldn't replace an earlier partial upload",
         "\u201cClass\u201d needs a fresh upload",
         {parked},
         2},
    };
    for (const Case& c : cases) {
        retry_table->lock()->clear();
        // Two earlier failures of another kind: only Trouble and Failed count on.
        const bool backs_off =
            c.failure.kind == FailureKind::Trouble || c.failure.kind == FailureKind::Failed;
        (*retry_table->lock())[key] = RetryEntry{backs_off ? 0u : 2u, 0};
        // The row starts at 37% so that the check below can tell a kept percentage from one reset
        // to 0.
        set_upload_row(*ctx, key, "Class", UploadState::Uploading, 37, "Uploading");
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            report_upload_failure(*ctx, key, "Class", *retry_table, c.failure);
            const std::uint64_t now_mono = clock.mono_ms();
            const std::uint64_t now_wall = unix_now_secs();
            // The same delay is kept in two time bases: monotonic milliseconds in the retry table
            // and Unix seconds in the row. A first trouble report gives now + 60000 in one and now
            // + 60 in the other. A parked upload still gets a table time, PARKED_SECS ahead, but
            // shows none to the user.
            const auto& delay = c.delays[i];
            ASSERT_TRUE(entry(key)) << c.state;
            EXPECT_EQ(entry(key)->next_try_ms, now_mono + delay.value_or(PARKED_SECS) * 1000)
                << c.state << " #" << i;
            const UploadRow shown = row();
            EXPECT_EQ(shown.state, c.state);
            EXPECT_EQ(shown.note, c.note);
            EXPECT_EQ(shown.pct, 37);
            EXPECT_EQ(shown.next_try,
                      delay ? std::optional<std::uint64_t>(now_wall + *delay) : std::nullopt)
                << c.state << " #" << i;
            EXPECT_EQ(status(), c.status);
        }
        EXPECT_EQ(entry(key)->attempts, c.attempts_after) << c.state;
        if (c.failure.kind == FailureKind::Offline) {
            // Offline failures are counted under their own key, so lost connections don't lengthen
            // the waits after real failures. The table was cleared for this case, so its four
            // reports give exactly 4.
            EXPECT_EQ(entry(offline_key(key))->attempts, 4u);
        }
    }
    EXPECT_TRUE(logged(key + ": trouble (Trouble(503))"));
    EXPECT_TRUE(logged(key + ": conflict (Conflict)"));
}

TEST_F(PipelineTest, RefusedTokenIsCheckedOnceThenWaitsForTheTeacher) {
    // The first 401 may just mean a stale token, so the pipeline fetches a new one and shows
    // Checking. A second 401 in a row, with the new token, becomes Account and stops the timed
    // retries. The count of refusals lives in the refusals table between the runs.
    service.on("POST", "/api/recordings", std::vector<Answer>{{401, ""}});
    const Candidate c = candidate(60'000);
    run(c);
    EXPECT_EQ(row().state, UploadState::Checking);
    EXPECT_EQ(entry(key)->attempts, 0u);
    EXPECT_EQ(service.count("POST", "/auth/v1/token"), 1u);  // a fresh token, though valid

    // A success in between starts the count again.
    service.on("POST", "/api/recordings", std::vector<Answer>{{200, recording_answer()}});
    run(c);
    EXPECT_EQ(row().state, UploadState::Done);
    ctx->state.lock()->done.clear();

    service.on("POST", "/api/recordings", std::vector<Answer>{{401, ""}});
    run(c);
    EXPECT_EQ(row().state, UploadState::Checking);
    run(c);
    EXPECT_EQ(row().state, UploadState::Account);
    EXPECT_EQ(row().next_try, std::nullopt);
    EXPECT_EQ(status(), "Sign in again to finish an upload");
    EXPECT_TRUE(logged(key +
                       ": API keeps refusing this upload after a fresh sign-in token; waiting "
                       "for the teacher"));
    // Parking also removes the count, so after the teacher signs in again the next refusal is
    // treated as a first one.
    EXPECT_TRUE(refusals->lock()->empty());
}

TEST_F(PipelineTest, RefusalWhoseRefreshIsRefusedWritesNothingMore) {
    service.on("POST", "/api/recordings", std::vector<Answer>{{401, ""}});
    // Here the refresh is turned down as well, which signs the user out. The row stays as the
    // upload's start left it, and neither a retry entry nor a refusal count is made, since signing
    // in is what has to come next.
    service.on("POST", "/auth/v1/token", std::vector<Answer>{{401, ""}});
    run(candidate(60'000));
    EXPECT_EQ(row().state, UploadState::Uploading);
    EXPECT_FALSE(is_signed_in(*ctx));
    EXPECT_EQ(entry(key), std::nullopt);
    EXPECT_TRUE(refusals->lock()->empty());
}

TEST_F(PipelineTest, RefusalWhoseForcedRefreshIsOfflineLeavesTheCountAlone) {
    ClosedPort closed;
    // The session has not expired, so the recording request still goes out with the present token
    // and gets its 401. The closed port is reached just for the refresh that follows.
    session.supabase_url = closed.base();  // the forced refresh cannot be sent
    ctx->state.lock()->session = session;
    (*refusals->lock())[key] = 1;
    service.on("POST", "/api/recordings", std::vector<Answer>{{401, ""}});
    run(candidate(60'000));
    EXPECT_EQ(row().state, UploadState::Offline);
    // With the count already at 1, one more counted refusal would have led to Account. A refresh
    // that couldn't be sent says nothing about the token, so the count must stay at 1.
    EXPECT_EQ((*refusals->lock())[key], 1u);
    EXPECT_TRUE(is_signed_in(*ctx));
}

TEST_F(PipelineTest, ConflictCheckThatCannotReachTheServiceIsOfflineNotAConflict) {
    ClosedPort closed;
    const std::string closed_base = closed.base();
    // The object exists, and the service goes away before it can confirm it.
    service.on("POST", "/files", [&](const Request&) {
        ::setenv("QUORVELLA_API", closed_base.c_str(), 1);
        return Answer{409, ""};
    });
    run(candidate(60'000));
    EXPECT_EQ(row().state, UploadState::Offline);
    ASSERT_TRUE(entry(key));
    // A parked entry would lie PARKED_SECS after the current monotonic time and so could not be
    // below this bound. Being below it shows that the upload will be tried again soon.
    EXPECT_LT(entry(key)->next_try_ms, PARKED_SECS * 1000);
    EXPECT_FALSE(logged(key + ": conflict (Conflict)"));
}

TEST_F(PipelineTest, SessionTroubleBeforeTheStartIsReportedAndOtherwiseNothingIsWritten) {
    ClosedPort closed;
    session.expires_at = 0;  // a refresh is needed
    session.supabase_url = closed.base();
    ctx->state.lock()->session = session;
    run(candidate(60'000));
    EXPECT_EQ(row().state, UploadState::Offline);
    // A run that ends before the upload starts has to release the busy flag itself. Left set, it
    // would claim that a recording is still being worked on.
    EXPECT_FALSE(ctx->recording_busy.load());
    EXPECT_EQ(service.count("POST", "/api/recordings"), 0u);

    // The first half left an Offline row. It has to go so that an empty row afterwards means that
    // the second run wrote nothing.
    ctx->ui.lock()->uploads.clear();
    session.supabase_url = service.base();
    ctx->state.lock()->session = session;
    service.on("POST", "/auth/v1/token", std::vector<Answer>{{400, ""}});
    run(candidate(60'000));
    EXPECT_EQ(row(), UploadRow{});
    EXPECT_FALSE(ctx->recording_busy.load());
}

TEST_F(PipelineTest, PauseKeepsTheShownPercentageOnlyWhenTheUploadCanContinue) {
    const Candidate c = candidate(60'000, 9'856);
    ASSERT_EQ(c.size, 10'000u);  // ten chunks of 1000 bytes
    // The pause is raised while storage handles the fourth chunk: 4000 * 100 / 10000 is 40. The
    // pipeline notices it before sending a fifth, so both the percentage and the resume offset are
    // exact.
    storage.on_patch = [&](std::size_t held) {
        if (held * 100 / c.size >= 40) {
            ctx->paused_flag->store(true);
        }
    };
    run(c);
    EXPECT_TRUE(logged("upload paused; it continues from here on resume"));
    EXPECT_EQ(row().state, UploadState::Paused);
    EXPECT_EQ(row().pct, 40);
    EXPECT_EQ(row().note, "Paused at 40% \u2014 continues where it stopped");
    EXPECT_EQ(status(), "Uploads paused");
    // A pause is no failure: it gets no retry entry, so no waiting time stands in the way of
    // resuming.
    EXPECT_EQ(entry(key), std::nullopt);

    // Resumed: HEAD, then PATCH from where the server stopped.
    ctx->paused_flag->store(false);
    storage.on_patch = nullptr;
    // The requests are counted from the resume on, so index 0 is its first one. The tus HEAD asks
    // the server how much it holds and the PATCH starts there; the recording isn't registered a
    // second time, because the saved inflight entry already names it.
    service.clear_requests();
    run(c);
    EXPECT_EQ(row().state, UploadState::Done);
    ASSERT_GE(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[0].method, "HEAD");
    EXPECT_EQ(service.requests()[1].method, "PATCH");
    EXPECT_EQ(service.requests()[1].header("upload-offset"), "4000");
    EXPECT_EQ(service.count("POST", "/api/recordings"), 0u);
    EXPECT_EQ(storage.bytes(), testing::read_file(c.file));

    // A presigned upload starts again from the first byte.
    ctx->state.lock()->done.clear();
    service.on("POST", "/api/recordings",
               std::vector<Answer>{{200, R"({"recording_id":"rec2","uploads":{"screen":{"url":")" +
                                             service.base() + R"(/put"}}})"}});
    service.on("PUT", "/put", [&](const Request&) {
        // The flag is set while the only PUT is being answered, so the pause is seen although the
        // service replied 200. A plain PUT has no offset to continue from, which is why the row
        // falls back to 0%.
        ctx->paused_flag->store(true);
        return Answer{200, ""};
    });
    run(c);
    EXPECT_TRUE(logged("upload paused; it restarts on resume"));
    EXPECT_EQ(row().state, UploadState::Paused);
    EXPECT_EQ(row().pct, 0);
    EXPECT_EQ(row().note, "Paused \u2014 starts again when you resume");
}

TEST_F(PipelineTest, OtherFailuresAreLoggedWithTheRecordingAndParkedOrRetried) {
    struct Case {
        std::function<void()> arrange;
        std::string logged;
        UploadState state;
    };
    // The cases run in order and their scripted answers stay in place. That works because the
    // second and third fail on the recording answer, before the 403 left on /files could matter.
    // The logged recording is None just when the answer had no recording_id.
    const std::vector<Case> cases = {
        {[&] {
             service.on("POST", "/files", std::vector<Answer>{{403, ""}});
         },
         R"(upload failed (recording Some("rec1")): storage refused)", UploadState::Blocked},
        // A storage offer without an endpoint is the service's mistake, not offline.
        {[&] {
             service.on("POST", "/api/recordings",
                        std::vector<Answer>{
                            {200, R"({"recording_id":"rec1","uploads":{"screen":{"tus":{}}}})"}});
         },
         R"(upload failed (recording Some("rec1")): no upload url)", UploadState::Failed},
        {[&] {
             service.on("POST", "/api/recordings", std::vector<Answer>{{200, R"({"id":1})"}});
         },
         "upload failed (recording None): no recording_id", UploadState::Failed},
    };
    for (const Case& c : cases) {
        // An inflight entry from the case before could let the pipeline resume that upload and
        // skip the recording request whose answer this case changes.
        ctx->state.lock()->inflight.clear();
        c.arrange();
        run(candidate(60'000));
        EXPECT_TRUE(logged(c.logged)) << c.logged;
        EXPECT_EQ(row().state, c.state) << c.logged;
    }
    EXPECT_TRUE(logged(key + ": blocked (Blocked)"));
}

TEST_F(PipelineTest, LessonThatCannotBeMadeHereDropsItsJobAndIsUploaded) {
    const fs::path jobdir = data / "jobs" / "qv-job1";
    const Candidate c = candidate(60'000);
    // Rebuilds the job folder and records it in the state, as an interrupted local making would
    // leave them. It may be called again only after raw has been removed, since create_symlink
    // throws if the link is already there.
    const auto leave_job = [&] {
        for (const char* part : {"raw", "out", "proxy", "work"}) {
            fs::create_directories(jobdir / part);
            testing::write_file(jobdir / part / "f", "x");
        }
        testing::write_file(jobdir / "engine.log", std::string(100'000, 'x'));
        testing::write_file(jobdir / "job.json", "{}");
        testing::write_file(jobdir / JOB_OWNER_FILE, "job/1");
        // A link in raw to the recording: removed, the recording stays.
        fs::create_symlink(c.file, jobdir / "raw" / "video1.mp4");
        LocalJob job{"job/1", "rec0", path_text(jobdir), json::object(), false, {}, {}};
        record_local_job(*ctx, key, job);
    };
    // Only what the engine read or was making goes; its log, job.json, work
    // and the owner mark stay to tell why, whatever the keep setting says.
    const auto expect_only_inputs_and_outputs_gone = [&](const std::string& why) {
        for (const char* gone : {"raw", "out", "proxy"}) {
            EXPECT_FALSE(fs::exists(jobdir / gone)) << why << " " << gone;
        }
        EXPECT_EQ(testing::read_file(jobdir / "engine.log"), std::string(100'000, 'x')) << why;
        for (const fs::path& kept :
             {fs::path("job.json"), fs::path(JOB_OWNER_FILE), fs::path("work") / "f"}) {
            EXPECT_TRUE(fs::exists(jobdir / kept)) << why << " " << kept;
        }
        EXPECT_TRUE(fs::exists(c.file)) << why;
    };
    leave_job();
    // Optional, so that a DELETE that never arrived (empty) differs from one that arrived after
    // the job was gone from the saved state (false). The second is required: the state is saved
    // first, so a crash in between can't leave a job on record that the service has already
    // dropped.
    std::optional<bool> job_kept_when_deleted;
    service.on("DELETE", "/api/lessons/local/job/1", [&](const Request&) {
        job_kept_when_deleted = load_state(data).local.contains(key);
        // The service no longer knows the job. That counts as dropped, and the upload goes on.
        return Answer{404, ""};
    });
    int made = 0;
    // An engine is found, but making reports CannotMake, which is the result that sends the
    // recording to the server instead. The 60.0 comes from the movie header's 60000 ms.
    const LocalMaking local{[](Ctx&) { return std::optional<fs::path>("/engine"); },
                            [&](Ctx&, const std::string&, const fs::path&, const fs::path&,
                                const std::string&, std::optional<double> duration) {
                                ++made;
                                EXPECT_EQ(duration, 60.0);
                                return LocalResult{LocalResult::CannotMake{"engine crashed"}};
                            }};
    run(c, false, local);

    EXPECT_EQ(made, 1);
    EXPECT_TRUE(logged(key + ": can't make it on this computer (engine crashed); uploading for the "
                             "server to make"));
    EXPECT_EQ(job_kept_when_deleted, false);
    // The route is matched on the decoded path, so the raw target has to be checked too. An
    // unescaped slash in the id job/1 would address a different resource.
    bool encoded = false;
    for (const Request& r : service.requests()) {
        encoded = encoded || r.target == "/api/lessons/local/job%2F1";
    }
    EXPECT_TRUE(encoded);
    EXPECT_TRUE(logged(key + ": dropped local job job/1"));
    expect_only_inputs_and_outputs_gone("unset");
    EXPECT_EQ(row().state, UploadState::Done);
    EXPECT_EQ(service.count("POST", "/api/recordings"), 1u);

    for (const char* keep_value : {"1", "true", "0"}) {
        ScopedEnv keep("QUORVELLA_KEEP_JOBDIR", keep_value);
        leave_job();
        ctx->state.lock()->done.clear();
        run(c, false, local);
        expect_only_inputs_and_outputs_gone(keep_value);
    }

    // A job folder outside the data folder's jobs is never emptied; without
    // a recorded job nothing is deleted on the service.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "raw");
    // The recorded path begins with the jobs folder but its two ".." steps lead to dir/elsewhere.
    // Comparing the start of the text would accept it; the path has to be resolved before deciding
    // whether it lies inside.
    record_local_job(*ctx, key,
                     LocalJob{"job2",
                              std::nullopt,
                              path_text(data / "jobs" / ".." / ".." / "elsewhere"),
                              nullptr,
                              false,
                              {},
                              {}});
    ctx->state.lock()->done.clear();
    run(c, false, local);
    EXPECT_TRUE(fs::exists(elsewhere / "raw"));
    // Cleared after the run that dropped job2, so the count below covers a run with no local job
    // on record.
    service.clear_requests();
    ctx->state.lock()->done.clear();
    run(c, false, local);
    EXPECT_EQ(service.count("DELETE", "/api/lessons/local/job2"), 0u);
    EXPECT_EQ(row().state, UploadState::Done);
}

TEST_F(PipelineTest, LessonMadeHereOrInterruptedIsReportedLikeAnUpload) {
    const Candidate c = candidate(60'000);
    const auto engine = [](Ctx&) { return std::optional<fs::path>("/engine"); };
    // Builds a making function with a fixed result. The inner lambda copies the result because it
    // is called after this function has returned.
    const auto making = [](LocalResult result) {
        return [result](Ctx&, const std::string&, const fs::path&, const fs::path&,
                        const std::string&, std::optional<double>) { return result; };
    };
    // An interruption differs from CannotMake: the recording isn't handed to the server but waits
    // under the error's own kind, here Offline, so that local making can be tried again.
    run(c, false, {engine, making({LocalResult::Interrupted{"rec9", ApiError::no_network()}})});
    EXPECT_EQ(row().state, UploadState::Offline);
    EXPECT_EQ(service.count("POST", "/api/recordings"), 0u);

    run(c, false, {engine, making({LocalResult::Made{"job7", std::nullopt}})});
    ASSERT_TRUE(done());
    EXPECT_EQ(*done(),
              (Done{"Class", std::nullopt, done()->at, "made on this computer (job job7)"}));
    EXPECT_EQ(row().state, UploadState::Done);
    EXPECT_EQ(row().note, "Made on this computer \u2014 your lesson is ready");
    EXPECT_EQ(status(), "\u201cClass\u201d is ready \u2014 made on this computer");
    // The interrupted run had counted one offline failure; success has to remove that count as
    // well, or the next outage would begin with a longer wait.
    EXPECT_EQ(entry(offline_key(key)), std::nullopt);
    EXPECT_TRUE(LESSONS_WAKE.take());
    EXPECT_EQ(service.count("POST", "/api/recordings"), 0u);
}

TEST_F(PipelineTest, ProgressShowsEachWholePercentOnceWithTheTimeLeft) {
    ManualClock clock;
    ScopedClock installed(clock);
    set_upload_row(*ctx, key, "Class", UploadState::Uploading, 0, "Uploading");
    auto reporter = std::make_shared<UploadProgressReporter>(ctx, key, "Class", 1000);
    const UploadProgress progress = UploadProgressReporter::callback(reporter);
    set_status_line(*ctx, "before");

    // The first call sets the starting point for the speed estimate. Bytes stored before a resume
    // took no time in this run, and counting them would make the upload look too fast.
    progress(200);  // the first position: a resumed upload's offset
    EXPECT_EQ(status(), "Uploading \u201cClass\u201d \u2014 20%");
    EXPECT_EQ(row().pct, 20);
    EXPECT_EQ(row().eta_s, std::nullopt);

    // A marker text: if the reporter wrote the status again for 209 of 1000 bytes, still 20%, the
    // marker would be gone.
    set_status_line(*ctx, "unchanged");
    progress(209);  // still 20 %
    EXPECT_EQ(status(), "unchanged");

    clock.advance(2'000);
    progress(300);  // not 3 s yet: no estimate
    EXPECT_EQ(row().eta_s, std::nullopt);

    clock.advance(2'000);
    progress(600);  // 400 bytes in 4 s since the first position
    EXPECT_EQ(row().pct, 60);
    // 400 bytes in 4 s is 100 bytes per second, and the 400 bytes still missing take another 4 s.
    EXPECT_EQ(row().eta_s, 4u);
    EXPECT_EQ(row().state, UploadState::Uploading);

    progress(5'000);  // past the end
    // A position beyond the total is cut to the total, which keeps the percentage at 100 and the
    // time left at 0 instead of wrapping below zero.
    EXPECT_EQ(row().pct, 100);
    EXPECT_EQ(row().eta_s, 0u);

    // An empty file counts as one byte; a row that is gone is not made again.
    ctx->ui.lock()->uploads.clear();
    // A total of 0 would mean dividing by zero, so it is taken as 1: position 0 gives 0% and
    // position 1 gives 100%.
    auto empty = std::make_shared<UploadProgressReporter>(ctx, key, "Class", 0);
    empty->upload_progress(0);
    empty->upload_progress(1);
    EXPECT_EQ(status(), "Uploading \u201cClass\u201d \u2014 100%");
    EXPECT_TRUE(ctx->ui.lock()->uploads.empty());
}

// A desktop whose main thread is busy: work posted to it waits in a queue
// until the test runs it, and a caller that waits for it waits until then.
class BusyMainShell : public FakeShell {
  public:
    bool on_main_thread() const override { return false; }
    void post_to_main(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Blocks the caller until free() is called, then runs the work on the caller's own thread. The
    // mutex is released first, so the work may itself post to this shell without locking the same
    // mutex twice.
    bool run_on_main(std::function<void()> work) override {
        std::unique_lock lock(mutex_);
        ++waits;
        free_.wait(lock, [&] { return freed_; });
        lock.unlock();
        work();
        return true;
    }
    // The main thread gets to its queue.
    void free() {
        std::deque<std::function<void()>> queued;
        {
            // The queue is swapped out under the lock and run after it is released, so posted work
            // can post again. Such later work stays queued until another free(), because
            // post_to_main does nothing but queue.
            std::lock_guard lock(mutex_);
            freed_ = true;
            queued.swap(queue_);
        }
        free_.notify_all();
        for (auto& work : queued) {
            work();
        }
    }
    // Changed under mutex_, yet read by the test without it. That is sound only because the test
    // reads it after upload.get(), when the uploading thread has finished.
    int waits = 0;

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool freed_ = false;
    std::deque<std::function<void()>> queue_;
};

TEST_F(PipelineTest, UploadProgressNeverWaitsForTheMainThread) {
    // Declared before the context that uses it, so the shell is destroyed after that context.
    BusyMainShell busy;
    fs::create_directories(dir / "busy");
    busy.create_persistent_item({shell::MenuEntry::Kind::Persistent, "status", "Starting…"});
    State state;
    state.session = session;
    auto busy_ctx =
        qv::testing::make_wired_ctx(busy, dir / "busy", std::nullopt, "status", std::move(state));
    const std::string bytes(3000, 'b');
    const UploadFile file{dir / "video1.mp4", "Class", 60.0, bytes.size()};
    testing::write_file(file.path, bytes);
    auto reporter = std::make_shared<UploadProgressReporter>(busy_ctx, key, "Class", bytes.size());

    // The upload needs a thread of its own: if it did wait for the main thread, a direct call
    // would block the test for good. Its 3000 bytes make three chunks, so progress is reported
    // several times on the way.
    auto upload = std::async(std::launch::async, [&] {
        return start_or_resume_upload(*busy_ctx, key, file,
                                      UploadProgressReporter::callback(reporter));
    });
    const bool finished = upload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Has to come before the assertion. A failed ASSERT returns at once, and the destructor of a
    // future from std::async waits for its thread, which would hang if that thread were still
    // waiting for free().
    busy.free();
    ASSERT_TRUE(finished) << "the upload waited for the main thread";
    EXPECT_EQ(upload.get(), UploadOutcome::stored("rec1"));
    EXPECT_EQ(busy.waits, 0);
    EXPECT_EQ(storage.bytes(), bytes);
    // The item shows the last text once the main thread is free.
    EXPECT_EQ(busy.item_texts["status"], "Uploading “Class” — 100%");
    EXPECT_EQ(busy_ctx->ui.lock()->status_line, "Uploading “Class” — 100%");
}

TEST(DebugForm, WritesOptionalValuesAsTheLogShowsThem) {
    // Whole numbers keep a ".0", so 3 is written as 3.0, and very large or small values switch to
    // exponent form without a plus sign or padding zeros: 1e20 and 1.5e-7.
    const std::vector<std::pair<std::optional<double>, std::string>> numbers = {
        {3.5, "Some(3.5)"},       {3.0, "Some(3.0)"},     {4.9, "Some(4.9)"},
        {0.0, "Some(0.0)"},       {-2.0, "Some(-2.0)"},   {1e20, "Some(1e20)"},
        {1.5e-7, "Some(1.5e-7)"}, {std::nullopt, "None"},
    };
    for (const auto& [value, text] : numbers) {
        EXPECT_EQ(debug_number(value), text);
    }
    EXPECT_EQ(debug_number(std::numeric_limits<double>::quiet_NaN()), "Some(NaN)");
    EXPECT_EQ(debug_text(std::nullopt), "None");
    EXPECT_EQ(debug_text("rec-1"), R"(Some("rec-1"))");
    // Quotes, backslashes, tabs and line breaks are written as escapes, so a text with a newline
    // in it still takes a single line in the log.
    EXPECT_EQ(debug_text("a\"b\\c\td\ne\rf"), R"(Some("a\"b\\c\td\ne\rf"))");
}

}  // namespace
}  // namespace qv

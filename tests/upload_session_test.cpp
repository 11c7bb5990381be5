/*
 * Runs uploads against a fake HTTP service and checks what an attempt leaves behind: the requests
 * in order, the bytes in storage, the log lines and the record saved on disk. The fixture points
 * the code at the service through environment variables; a test then arranges a saved record, new
 * answers or both, and calls `upload()`. The record links one attempt to the next: it names the
 * recording, the object and, once there is one, the upload address, and a finished upload removes
 * it. The two plain tests at the end cover the JSON that describes a file and the reading of a
 * storage answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/tus_storage.h"
#include "upload/upload_metadata.h"
#include "upload/upload_session.h"

namespace qv {

// GoogleTest finds this printer by argument-dependent lookup, so it stands in `qv` and not in the
// unnamed namespace below, where that lookup would miss it and a failed comparison would lose its
// readable form.
void PrintTo(const UploadOutcome& outcome, std::ostream* out) {
    *out << (outcome.recording_id ? *outcome.recording_id : "(no recording)") << " "
         << (outcome.error ? outcome.error->to_string() : "stored");
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeService;
using testing::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TusStorage;
using Answer = FakeService::Answer;
using Request = FakeService::Request;

// With chunks of 400 bytes, a file of 1000 takes three PATCH requests, at offsets 0, 400 and 800,
// the last with 200 bytes. The request lists and the offset "800" expected below rest on these two
// numbers.
constexpr std::size_t kSize = 1000;
constexpr char kKey[] = "/zoom/2024-05-01 10.00.00 Class";
constexpr char kObject[] = "u/rec1.mp4";

std::string pattern_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The `i / 7` term keeps the bytes from simply repeating every 256, so that a chunk stored
        // at the wrong place fails the comparison. Offset 0 holds 0, while offset 400 holds (12400
        // + 57) mod 256 = 169.
        bytes[i] = static_cast<char>(i * 31 + i / 7);
    }
    return bytes;
}

// A storage peer that keeps the head of one request as it came off the wire,
// for what a parsed request loses: the order of its headers. Answers 200.
class RawPeer {
  public:
    // The port is left at zero, so the system picks a free one and `getsockname` reads it back.
    // The socket listens before the constructor returns, so a client can connect even if the
    // thread has not reached its `poll` yet. After a failure no thread runs, which is why the
    // joins ask `joinable()` first.
    RawPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    ~RawPeer() {
        // The thread uses `listener_`, so it has to end before the descriptor is closed. Its waits
        // are bounded, so this join returns even when no client ever connected.
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request line and headers, once the request has been answered.
    std::string head() {
        // The join is also what makes `head_` readable: the thread writes it without a lock. A
        // second call finds nothing to join and returns the same text, which is empty when no full
        // head arrived.
        if (thread_.joinable()) {
            thread_.join();
        }
        return head_;
    }

  private:
    void serve_one() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) != 1) {
            return;
        }
        const int connection = ::accept(listener_, nullptr, nullptr);
        std::string received;
        char buffer[65536];
        std::size_t body_end = std::string::npos;
        // The body is read to its end before the answer goes out, because a client still sending
        // when the connection closes could see an error instead of the 200. `npos` means that the
        // end of the head has not been found yet.
        while (body_end == std::string::npos || received.size() < body_end) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 10'000) != 1) {
                break;
            }
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            const auto end = received.find("\r\n\r\n");
            if (body_end == std::string::npos && end != std::string::npos) {
                head_ = received.substr(0, end);
                std::size_t length = 0;
                const auto at = head_.find("Content-Length: ");
                if (at != std::string::npos) {
                    // 16 is the length of "Content-Length: ", and `stoul` stops at the `\r` behind
                    // the digits. The search is case-sensitive: with another spelling the length
                    // would stay 0.
                    length = std::stoul(head_.substr(at + 16));
                }
                // A head of 200 bytes with a length of 1000 gives 200 + 4 + 1000 = 1204, the 4
                // being the `\r\n\r\n`. This is set once, so a blank line within the body cannot
                // move it.
                body_end = end + 4 + length;
            }
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(connection, answer.data(), answer.size());
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string head_;
};

// Members are built from top to bottom, and the order matters: `service` comes first because its
// address goes into the environment and `storage` is built on it. It is also destroyed after both.
struct UploadSessionTest : testing::CtxTest {
    FakeService service;
    ScopedEnv api{"QUORVELLA_API", service.base()};
    ScopedEnv chunk{"QUORVELLA_CHUNK_BYTES", "400"};
    TusStorage storage{service};
    UploadFile file;
    std::string bytes = pattern_bytes(kSize);

    void SetUp() override {
        State state;
        state.session = Session{"tok", "refresh", 4'000'000'000, service.base(), "anon", {}};
        make(std::move(state));
        // The size stated here has to agree with the bytes written on the next line, since it is
        // also the size that the saved records carry.
        file = UploadFile{dir / "video1.mp4", "Class", 12.5, kSize};
        testing::write_file(file.path, bytes);
        service_routes();
    }

    // Sets the two service routes of a plain success, replacing answers a test gave them earlier.
    // The storage route `/files` is not restored here.
    void service_routes() {
        service.on("POST", "/api/recordings",
                   std::vector<Answer>{{200, recording_answer(tus_target())}});
        service.on("POST", "/api/jobs", std::vector<Answer>{{200, R"({"id":"job1"})"}});
    }
    // A first attempt again.
    void forget_record() {
        // Clears the copy in memory and the one on disk, which is the one `saved_record()` reads.
        // The guard in `state` is held until the save is done, so the state cannot change in
        // between.
        auto state = ctx->state.lock();
        state->inflight.clear();
        ASSERT_TRUE(save_state(dir.path(), *state));
    }

    json tus_target() const {
        return {{"key", kObject},
                {"tus", {{"endpoint", service.base() + "/files"}, {"bucket", "recordings"}}}};
    }
    static std::string recording_answer(const json& target) {
        return json{{"recording_id", "rec1"}, {"uploads", {{"screen", target}}}}.dump();
    }

    void save_record(const Inflight& record) { store_inflight(*ctx, kKey, record); }
    std::optional<Inflight> saved_record() {
        // Reads the state from disk again instead of asking the context, so it shows what a new
        // process would find rather than what this one remembers.
        const State saved = load_state(dir.path());
        const auto found = saved.inflight.find(kKey);
        return found == saved.inflight.end() ? std::nullopt : std::optional(found->second);
    }

    UploadOutcome upload() { return start_or_resume_upload(*ctx, kKey, file, {}); }

    // "METHOD target" of every request, in order.
    std::vector<std::string> sequence() {
        // Targets keep their percent encoding, while `last()` compares the decoded path: the
        // recording "rec/1" appears here as `/api/recordings/rec%2F1/presign` and there as
        // `/api/recordings/rec/1/presign`.
        std::vector<std::string> seen;
        for (const Request& r : service.requests()) {
            seen.push_back(r.method + " " + r.target);
        }
        return seen;
    }
    Request last(const std::string& method, const std::string& path) {
        // The latest match wins, so asking for the PATCH of a three-chunk upload gives the one at
        // offset 800. Without a match the default request comes back and the caller's comparison
        // fails on its empty fields.
        Request found;
        for (const Request& r : service.requests()) {
            if (r.method == method && r.path == path) {
                found = r;
            }
        }
        return found;
    }
    std::vector<std::string> logs() { return testing::log_texts(dir.path()); }
    bool logged(const std::string& text) {
        const auto lines = logs();
        // Compares whole texts, so a test has to spell out the full line. Lines of earlier
        // attempts in the same test count too, which lets a test check them after its loop.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

TEST_F(UploadSessionTest, FirstUploadCreatesTheRecordingSendsTheFileAndQueuesTheLesson) {
    // What a restart in the middle of the upload would find.
    std::optional<Inflight> during_upload;
    // Keeps only what the first PATCH sees. That shows the upload address is on disk while the
    // first chunk is being handled, not just once the file is complete.
    storage.on_patch = [&](std::size_t) {
        if (!during_upload) {
            during_upload = saved_record();
        }
    };
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));

    EXPECT_EQ(sequence(),
              (std::vector<std::string>{"POST /api/recordings", "POST /files", "PATCH /files/up1",
                                        "PATCH /files/up1", "PATCH /files/up1", "POST /api/jobs"}));
    EXPECT_EQ(storage.bytes(), bytes);
    EXPECT_EQ(last("POST", "/api/recordings").body,
              R"({"duration_s":12.5,"files":{"screen":{"bytes":1000,"name":"video1.mp4",)"
              R"("type":"video/mp4"}},"resumable":true,"title":"Class"})");
    // The value is base64 for "u/rec1.mp4"; TUS metadata carries its values encoded that way.
    EXPECT_NE(last("POST", "/files").header("upload-metadata").find("objectName dS9yZWMxLm1wNA=="),
              std::string::npos);
    EXPECT_EQ(last("POST", "/api/jobs").body,
              R"({"options":{"layout":"studio"},"recording_id":"rec1"})");
    EXPECT_EQ(during_upload,
              (Inflight{"rec1", kObject, service.base() + "/files/up1", kSize, false, false}));
    EXPECT_EQ(saved_record(), std::nullopt);
}

// The offset that the HEAD request reports decides where to go on. With 400 of 1000 bytes held,
// two chunks are left, at 400 and 800, and comparing the stored bytes proves that they were joined
// at the right place.
TEST_F(UploadSessionTest, SavedUploadContinuesFromTheServersOffset) {
    struct Case {
        std::size_t held;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {400, {"HEAD /files/up1", "PATCH /files/up1", "PATCH /files/up1", "POST /api/jobs"}},
        // Everything is stored already: no PATCH at all.
        {kSize, {"HEAD /files/up1", "POST /api/jobs"}},
    };
    for (const Case& c : cases) {
        service.clear_requests();
        storage.hold(bytes.substr(0, c.held));
        // Saved anew in each round, because the upload of the round before removed it.
        save_record({"rec1", kObject, service.base() + "/files/up1", kSize, false, false});
        EXPECT_EQ(upload(), UploadOutcome::stored("rec1")) << c.held;
        EXPECT_EQ(sequence(), c.requests) << c.held;
        EXPECT_EQ(storage.bytes(), bytes);
        EXPECT_TRUE(logged("resuming " + std::string(kKey) + " at " + std::to_string(c.held) +
                           " of 1000 bytes"));
        EXPECT_EQ(saved_record(), std::nullopt);
    }
}

// A 404 for the saved address ends that upload but not the recording. The code asks presign for a
// new target and sends the file from the start, and the count of zero creates proves that no
// second recording came of it.
TEST_F(UploadSessionTest, GoneUploadAddressGetsANewTargetForTheSameRecording) {
    service.on("HEAD", "/files/gone", std::vector<Answer>{{404, ""}});
    // An id that needs encoding in the request path.
    service.on("POST", "/api/recordings/rec/1/presign",
               std::vector<Answer>{{200, tus_target().dump()}});
    save_record({"rec/1", kObject, service.base() + "/files/gone", kSize, false, false});

    EXPECT_EQ(upload(), UploadOutcome::stored("rec/1"));
    EXPECT_TRUE(logged("resume: upload URL gone; asking for a new one for the same recording"));
    const auto seen = sequence();
    // Guards the `begin() + 4` below, which would be undefined with fewer requests.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"HEAD /files/gone", "POST /api/recordings/rec%2F1/presign",
                                        "POST /files", "PATCH /files/up1"}));
    EXPECT_EQ(last("POST", "/api/recordings/rec/1/presign").body, R"({"role":"screen"})");
    EXPECT_EQ(last("PATCH", "/files/up1").header("upload-offset"), "800");
    EXPECT_EQ(service.count("POST", "/api/recordings"), 0u);
    EXPECT_EQ(storage.bytes(), bytes);
}

TEST_F(UploadSessionTest, StoredFileOnlyAsksForTheLessonUntilItIsTaken) {
    // The first attempt stores the file and then gets 503 for the lesson, so the record stays, its
    // fifth value now true to mark the file as stored. That mark lets the second attempt send the
    // job request alone.
    service.on("POST", "/api/jobs", std::vector<Answer>{{503, ""}, {200, "{}"}});
    const UploadOutcome first = upload();
    EXPECT_EQ(first, UploadOutcome::failed("rec1", ApiError::server_trouble(503)));
    EXPECT_EQ(saved_record(),
              (Inflight{"rec1", kObject, service.base() + "/files/up1", kSize, true, false}));

    service.clear_requests();
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    EXPECT_EQ(sequence(), std::vector<std::string>{"POST /api/jobs"});
    EXPECT_TRUE(logged(std::string(kKey) + ": file already uploaded; queueing the lesson"));
    EXPECT_EQ(saved_record(), std::nullopt);
}

TEST_F(UploadSessionTest, RecordOfAnotherFileSizeIsIgnoredAndReplaced) {
    // This record is marked as stored but speaks of 999 bytes, not 1000. If it were believed, the
    // attempt would send no bytes and queue a lesson for "old"; the size alone tells that it
    // belongs to another file.
    save_record({"old", "u/old.mp4", service.base() + "/files/old", 999, true, false});
    std::optional<Inflight> during_upload;
    storage.on_patch = [&](std::size_t) {
        during_upload = during_upload ? during_upload : saved_record();
    };
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    EXPECT_EQ(sequence().front(), "POST /api/recordings");
    ASSERT_TRUE(during_upload);
    EXPECT_EQ(during_upload->recording_id, "rec1");
    EXPECT_EQ(during_upload->bytes, kSize);
}

TEST_F(UploadSessionTest, StorageThatHoldsTheSameSizeSkipsTheBytes) {
    struct Case {
        json exists;
        json size;
        bool skipped;
    };
    // `nlohmann::json` holds 1000 and 1000.0 to be equal, so comparing values is not enough: the
    // size has to be an integer as well. Only the first case, with `exists` true and the integer
    // 1000, skips the transfer.
    const std::vector<Case> cases = {
        {true, kSize, true}, {true, 1000.0, false}, {true, "1000", false},
        {true, 999, false},  {false, kSize, false},
    };
    for (const Case& c : cases) {
        service.clear_requests();
        json target = tus_target();
        target["exists"] = c.exists;
        target["bytes"] = c.size;
        service.on("POST", "/api/recordings", std::vector<Answer>{{200, recording_answer(target)}});
        EXPECT_EQ(upload(), UploadOutcome::stored("rec1")) << c.size;
        EXPECT_EQ(service.count("POST", "/files"), c.skipped ? 0u : 1u) << c.size;
        EXPECT_EQ(service.count("POST", "/api/jobs"), 1u);
    }
    EXPECT_TRUE(
        logged(std::string(kKey) + ": storage already has u/rec1.mp4; queueing the lesson"));
}

TEST_F(UploadSessionTest, ExistingObjectIsAcceptedOnlyWhenStorageConfirmsItsSize) {
    // Storage answers each create with 409, so the outcome hangs on what presign then says. 1000
    // bytes match the file and count as stored; 5 bytes are a conflict. An answer without the two
    // fields and no answer at all are both conflicts, but the log tells them apart.
    service.on("POST", "/files", std::vector<Answer>{{409, ""}});
    struct Case {
        Answer presign;
        bool stored;
        std::string log;
    };
    const std::string key = kKey;
    const std::vector<Case> cases = {
        {{200, R"({"exists":true,"bytes":1000})"},
         true,
         key + ": u/rec1.mp4 already in storage (1000 bytes, confirmed)"},
        {{200, R"({"exists":true,"bytes":5})"},
         false,
         key + ": storage conflict on u/rec1.mp4: TUS create 409: object exists; presign said "
               "exists=true, bytes=5"},
        {{200, "[]"},
         false,
         key + ": storage conflict on u/rec1.mp4: TUS create 409: object exists; presign said "
               "exists=null, bytes=null"},
        {{404, ""},
         false,
         key + ": storage conflict on u/rec1.mp4: TUS create 409: object exists; presign said "
               "no answer"},
    };
    for (const Case& c : cases) {
        service.on("POST", "/api/recordings/rec1/presign", std::vector<Answer>{c.presign});
        const UploadOutcome outcome = upload();
        if (c.stored) {
            EXPECT_EQ(outcome, UploadOutcome::stored("rec1"));
        } else {
            EXPECT_EQ(outcome, UploadOutcome::failed("rec1", ApiError::storage_conflict()));
            // Known recording and key, no address: the next try asks a new target.
            EXPECT_EQ(saved_record(),
                      (Inflight{"rec1", kObject, std::nullopt, kSize, false, false}));
        }
        // Comes after the check of the saved record and before the next case. With a record left
        // in place, the next attempt would ask presign for a target instead of starting with a
        // create.
        forget_record();
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
}

TEST_F(UploadSessionTest, KnownRecordingWithoutPresignRouteIsCreatedAgain) {
    service.on("POST", "/api/recordings/rec0/presign", std::vector<Answer>{{405, ""}});
    // The record knows its recording but has no address, so presign is asked first. The 405 there
    // must not end the attempt: a new recording is created, and the outcome names "rec1" instead
    // of "rec0".
    save_record({"rec0", kObject, std::nullopt, kSize, false, false});
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    const auto seen = sequence();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "POST /api/recordings/rec0/presign");
    EXPECT_EQ(seen[1], "POST /api/recordings");
}

TEST_F(UploadSessionTest, UnusableStorageOfferIsAnUploadErrorNotOffline) {
    struct Case {
        json target;
        ApiError error;
    };
    // The first two offers hold no address at all; the other two hold one without scheme and host,
    // once as a TUS endpoint and once as a plain `url`. Each has to be reported as a bad offer,
    // since no connection was even tried.
    const std::vector<Case> cases = {
        {nullptr, ApiError::other("no upload url")},
        {{{"key", kObject}, {"tus", json::object()}}, ApiError::other("no upload url")},
        {{{"key", kObject}, {"tus", {{"endpoint", "/files"}}}},
         ApiError::other("storage address is not a full URL")},
        {{{"url", "files/up1"}}, ApiError::other("storage address is not a full URL")},
    };
    for (const Case& c : cases) {
        forget_record();
        const std::string answer =
            c.target.is_null() ? R"({"recording_id":"rec1"})" : recording_answer(c.target);
        service.on("POST", "/api/recordings", std::vector<Answer>{{200, answer}});
        EXPECT_EQ(upload(), UploadOutcome::failed("rec1", c.error)) << c.target;
        // The recording is known: the next attempt asks it a target.
        ASSERT_TRUE(saved_record());
        EXPECT_EQ(saved_record()->recording_id, "rec1");
    }
    EXPECT_TRUE(logged("server offered no resumable upload; sending in one go"));
    EXPECT_EQ(service.count("POST", "/files"), 0u);

    // This route is added only after the loop, and the record is not cleared here: the one left by
    // the last case sends this attempt to presign instead of a create.
    service.on("POST", "/api/recordings/rec1/presign",
               std::vector<Answer>{{200, tus_target().dump()}});
    service.clear_requests();
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    EXPECT_EQ(sequence().front(), "POST /api/recordings/rec1/presign");
}

// The answer is put together as text because a `json` object sorts its keys and would hand out
// x-a, x-m, x-z before the upload code saw them.
TEST_F(UploadSessionTest, PresignedHeadersGoOutInTheServicesOrder) {
    RawPeer peer;
    // Neither sorted nor reverse-sorted, so no map order can pass by chance.
    service.on("POST", "/api/recordings",
               std::vector<Answer>{{200, R"({"recording_id":"rec1","uploads":{"screen":)"
                                         R"({"url":")" +
                                             peer.base() +
                                             R"(/put?sig=1",)"
                                             R"("headers":{"x-m":"1","x-z":"2","x-a":"3"}}}})"}});
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    const std::string head = peer.head();
    const auto m = head.find("\r\nx-m: 1");
    const auto z = head.find("\r\nx-z: 2");
    const auto a = head.find("\r\nx-a: 3");
    // Only `a` needs a check of its own. A missing `m` or `z` is `npos`, the largest value, and
    // fails a comparison below, but a missing `a` would let `z < a` pass.
    ASSERT_NE(a, std::string::npos) << head;
    EXPECT_LT(m, z) << head;
    EXPECT_LT(z, a) << head;
}

// Unlike a 404, a 503 or a refused connection says nothing about whether the address still works.
// The record must stay exactly as it was, so that the next attempt can resume, and no new target
// may be asked for.
TEST_F(UploadSessionTest, AFailedResumeCheckKeepsTheUploadAddress) {
    testing::ClosedPort closed;
    struct Case {
        std::string tus_url;
        ApiError error;
    };
    const std::vector<Case> cases = {
        {service.base() + "/files/up1", ApiError::server_trouble(503)},
        {closed.base() + "/files/up1", ApiError::no_network()},
    };
    service.on("HEAD", "/files/up1", std::vector<Answer>{{503, ""}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tus_url);
        const Inflight record{"rec1", kObject, c.tus_url, kSize, false, false};
        save_record(record);
        EXPECT_EQ(upload(), UploadOutcome::failed("rec1", c.error));
        EXPECT_EQ(saved_record(), record);
    }
    EXPECT_EQ(service.count("POST", "/api/recordings/rec1/presign"), 0u);
}

TEST_F(UploadSessionTest, FreshUploadAsksForAFreshTargetOnce) {
    service.on("POST", "/api/recordings/rec1/presign",
               std::vector<Answer>{{200, tus_target().dump()}});
    // The last value asks for a fresh target. It has to be used up by the time the first PATCH
    // arrives: were it still true on disk, a restart in mid-upload would ask for yet another
    // target instead of resuming.
    save_record({"rec1", kObject, std::nullopt, kSize, false, true});
    std::optional<Inflight> during_upload;
    storage.on_patch = [&](std::size_t) {
        during_upload = during_upload ? during_upload : saved_record();
    };
    EXPECT_EQ(upload(), UploadOutcome::stored("rec1"));
    EXPECT_EQ(last("POST", "/api/recordings/rec1/presign").body,
              R"({"fresh":true,"role":"screen"})");
    EXPECT_TRUE(logged(std::string(kKey) +
                       ": server gave the same object key for a fresh upload (needs "
                       "WEB-ROUTES.md H)"));
    ASSERT_TRUE(during_upload);
    EXPECT_FALSE(during_upload->fresh);
}

TEST_F(UploadSessionTest, FailuresKeepWhatTheNextAttemptNeeds) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        UploadOutcome outcome;
        std::optional<Inflight> saved;
    };
    // What stays on disk depends on how far the attempt came. Without a recording id there is
    // nothing to keep, and the free limit drops the record although the bytes are stored. A
    // refusal by storage keeps the recording and object but no address.
    const std::vector<Case> cases = {
        {"no recording id",
         [&] {
             service.on("POST", "/api/recordings", std::vector<Answer>{{200, R"({"id":"x"})"}});
         },
         UploadOutcome::failed(std::nullopt, ApiError::other("no recording_id")), std::nullopt},
        {"free limit",
         [&] {
             service.on("POST", "/api/jobs",
                        std::vector<Answer>{{402, R"({"error":"3 of 3 lessons used"})"}});
         },
         UploadOutcome::failed("rec1", ApiError::free_limit("3 of 3 lessons used")), std::nullopt},
        {"signed out", [&] { ctx->state.lock()->session.reset(); },
         UploadOutcome::failed(std::nullopt, ApiError::signed_out()), std::nullopt},
        {"storage refused",
         [&] {
             // `service_routes()` does not put this route back, so this case has to stay last: one
             // added after it would get the 403 too.
             service.on("POST", "/files", std::vector<Answer>{{403, ""}});
         },
         UploadOutcome::failed("rec1", ApiError::storage_refused()),
         Inflight{"rec1", kObject, std::nullopt, kSize, false, false}},
    };
    // A copy, because the signed-out case empties the session in the context. Unless it is put
    // back in each round, the case after it would end as signed out as well.
    const std::optional<Session> session = ctx->state.lock()->session;
    for (const Case& c : cases) {
        forget_record();
        ctx->state.lock()->session = session;
        service_routes();
        // Runs after the default routes and the session are restored, so that the changes of the
        // case win.
        c.arrange();
        EXPECT_EQ(upload(), c.outcome) << c.name;
        EXPECT_EQ(saved_record(), c.saved) << c.name;
    }
}

TEST(UploadMetadata, DescribesTheFileForTheRecordingRequest) {
    struct Case {
        UploadFile file;
        std::string body;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases cover the edges: a missing, NaN or infinite duration becomes null, since JSON has
    // no number for the last two; ".MOV" is recognised in capitals; a path without a file name
    // gets "video.mp4"; and the invalid byte 0xFF turns into U+FFFD, because JSON text has to be
    // valid UTF-8.
    const std::vector<Case> cases = {
        {{"/r/video1.mp4", "Class", std::nullopt, 1000},
         R"({"duration_s":null,"files":{"screen":{"bytes":1000,"name":"video1.mp4",)"
         R"("type":"video/mp4"}},"title":"Class"})"},
        {{"/r/Talk.MOV", "Talk", 3.0, 5},
         R"({"duration_s":3.0,"files":{"screen":{"bytes":5,"name":"Talk.MOV",)"
         R"("type":"video/quicktime"}},"title":"Talk"})"},
        {{"/r/a.m4v", "A", nan, 0},
         R"({"duration_s":null,"files":{"screen":{"bytes":0,"name":"a.m4v",)"
         R"("type":"video/x-m4v"}},"title":"A"})"},
        {{"/r/", "R", std::numeric_limits<double>::infinity(), 1},
         R"({"duration_s":null,"files":{"screen":{"bytes":1,"name":"video.mp4",)"
         R"("type":"video/mp4"}},"title":"R"})"},
        {{"/r/caf\xff.mp4", "C", std::nullopt, 2},
         "{\"duration_s\":null,\"files\":{\"screen\":{\"bytes\":2,\"name\":\"caf\xef\xbf\xbd.mp4\","
         "\"type\":\"video/mp4\"}},\"title\":\"C\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact_json(upload_metadata(c.file)), c.body) << c.file.path;
    }
}

TEST(StorageHead, ReadsExistsAndBytesOfAPresignAnswer) {
    using ordered = nlohmann::ordered_json;
    using Head = std::optional<std::pair<ordered, ordered>>;
    // No answer gives an empty optional, while an answer without the fields gives a pair of nulls.
    // Values keep their JSON type, so "7" stays a string and cannot pass for the number 7.
    EXPECT_EQ(read_storage_head(std::nullopt), Head());
    EXPECT_EQ(read_storage_head(ordered::parse(R"({"exists":true,"bytes":7})")),
              Head(std::pair<ordered, ordered>(true, 7)));
    EXPECT_EQ(read_storage_head(ordered::parse(R"({"bytes":"7"})")),
              Head(std::pair<ordered, ordered>(nullptr, "7")));
    EXPECT_EQ(read_storage_head(ordered(nullptr)),
              Head(std::pair<ordered, ordered>(nullptr, nullptr)));
}

}  // namespace
}  // namespace qv

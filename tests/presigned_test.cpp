/*
 * Runs presigned_put against a fake storage server and checks the request that arrives, the
 * progress it reports and the error it returns. The fixture writes one patterned file and keeps
 * its bytes for comparison, while target() turns JSON into an upload target on that server. A test
 * sets the server's answer with storage.on first, then uploads, then reads the recorded request or
 * the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "upload/presigned_put.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::FakeShell;
using testing::ManualClock;
using testing::ScopedClock;
using testing::TempDir;
using Answer = FakeService::Answer;

struct PresignedTest : testing::CtxTest {
    FakeService storage;
    UploadFile file;
    std::string bytes;

    void SetUp() override {
        State state;
        // The session carries a token and a key so that a test can show neither is sent along to
        // storage.
        state.session = Session{"tok", "r", 4'000'000'000, "http://127.0.0.1:9", "anon", {}};
        make(std::move(state));
        // At 2,500,000 bytes the file needs three reads of up to 1 MiB, the last one partial.
        bytes = std::string(2'500'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // i * 7 alone repeats every 256 bytes, which would make all 1 MiB blocks look alike.
            // The i / 251 term shifts the pattern, so a swapped or repeated block changes the
            // body.
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        }
        file = UploadFile{dir / "Class.mov", "Class", std::nullopt, bytes.size()};
        testing::write_file(file.path, bytes);
    }

    // Puts the server's base address before a url given as text, so tests pass only a path. A url
    // of another type is left alone to reach read_upload_target as it stands.
    UploadTarget target(const std::string& json) {
        auto value = nlohmann::ordered_json::parse(json);
        if (value.contains("url") && value["url"].is_string()) {
            value["url"] = storage.base() + value["url"].get<std::string>();
        }
        return read_upload_target(value);
    }
};

TEST_F(PresignedTest, SendsTheWholeFileWithTheTargetsMethodAndHeaders) {
    storage.on("POST", "/bucket/obj", std::vector<Answer>{{200, ""}});
    const UploadTarget post = target(R"({"url": "/bucket/obj", "method": "POST",
        "headers": {"x-upload-tag": "t1", "x-size": 5, "content-type": "video/quicktime"}})");
    // Holds running totals, not block sizes: the last read adds 402,848 bytes to 2,097,152 and
    // ends at the file size.
    std::vector<std::uint64_t> positions;
    ASSERT_TRUE(presigned_put(*ctx, post, file, [&](std::uint64_t p) { positions.push_back(p); }));
    const auto request = storage.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, bytes);
    EXPECT_EQ(request.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(request.header("x-upload-tag"), "t1");
    EXPECT_EQ(request.header("content-type"), "video/quicktime");
    // The target gives x-size as the number 5, and a header whose value is not text is left out.
    EXPECT_EQ(request.headers.count("x-size"), 0u);
    for (const char* name : {"authorization", "apikey", "tus-resumable"}) {
        EXPECT_EQ(request.headers.count(name), 0u) << name;
    }
    // One progress call per read of at most 1 MiB.
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{1'048'576, 2'097'152, 2'500'000}));

    // A method that is no HTTP token is sent as PUT.
    storage.on("PUT", "/bucket/obj", std::vector<Answer>{{204, ""}});
    ASSERT_TRUE(
        presigned_put(*ctx, target(R"({"url": "/bucket/obj", "method": "PU T"})"), file, {}));
    EXPECT_EQ(storage.requests().back().method, "PUT");
    // A method that is not text falls back to PUT too.
    ASSERT_TRUE(presigned_put(*ctx, target(R"({"url": "/bucket/obj", "method": 7})"), file, {}));
    EXPECT_EQ(storage.requests().back().method, "PUT");
}

TEST_F(PresignedTest, KeepsTheHeaderOrderOfTheTarget) {
    // The names stand in reverse alphabetical order, so a sorting map anywhere on the way would
    // swap them. This is why target() parses into ordered_json.
    const UploadTarget read =
        target(R"({"url": "/o", "headers": {"z-last": "1", "a-first": "2"}})");
    ASSERT_EQ(read.headers.size(), 2u);
    EXPECT_EQ(read.headers[0].name, "z-last");
    EXPECT_EQ(read.headers[1].name, "a-first");
}

TEST_F(PresignedTest, TurnsAnswersIntoErrors) {
    const std::string long_body(500, 'x');
    struct Case {
        Answer answer;
        ApiError error;
    };
    // Only the first 200 of the 500 body characters get into the message. A status without a known
    // name still gets a text, and 503 becomes server_trouble, which leaves the body out.
    const std::vector<Case> cases = {
        {{403, long_body},
         ApiError::other("storage PUT 403 Forbidden: " + long_body.substr(0, 200), 403)},
        {{404, ""}, ApiError::other("storage PUT 404 Not Found: ", 404)},
        {{499, "?"}, ApiError::other("storage PUT 499 <unknown status code>: ?", 499)},
        {{503, "busy"}, ApiError::server_trouble(503)},
    };
    for (const auto& c : cases) {
        storage.on("PUT", "/o", std::vector<Answer>{c.answer});
        const auto result = presigned_put(*ctx, target(R"({"url": "/o"})"), file, {});
        ASSERT_FALSE(result) << c.answer.status;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(presigned_put(*ctx, target(R"({"url": 5})"), file, {}).error(),
              ApiError::other("no upload url"));
    // Skips target(), which would put the server's http address in front and hide the file scheme.
    EXPECT_EQ(
        presigned_put(*ctx, read_upload_target(nlohmann::json{{"url", "file:///tmp/o"}}), file, {})
            .error(),
        ApiError::other("storage address is not http or https"));
    const UploadFile missing{dir / "gone.mp4", "x", std::nullopt, 5};
    EXPECT_EQ(presigned_put(*ctx, target(R"({"url": "/o"})"), missing, {}).error(),
              ApiError::other("No such file or directory"));
}

TEST_F(PresignedTest, PauseEndsTheRequest) {
    storage.on("PUT", "/o", std::vector<Answer>{{200, ""}});
    // The flag is set from the progress callback, when the upload has already begun. The server is
    // ready to answer 200, so the error can come only from the pause.
    const auto result = presigned_put(*ctx, target(R"({"url": "/o"})"), file,
                                      [this](std::uint64_t) { ctx->paused_flag->store(true); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiError::paused());
}

TEST_F(PresignedTest, AStorageThatStopsTakingTheBodyIsOffline) {
    ManualClock clock(false);
    // The manual clock must be in place before the upload starts, so that the stall runs out on
    // its time.
    ScopedClock installed(clock);
    storage.on("PUT", "/o", std::vector<Answer>{{200, "", {}, {}, true}});
    const auto result = testing::drive_with_clock(
        clock, 91'000, [&] { return presigned_put(*ctx, target(R"({"url": "/o"})"), file, {}); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiError::no_network());
}

}  // namespace
}  // namespace qv

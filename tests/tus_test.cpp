/*
 * Exercises the resumable upload client at three levels: the pure helpers for addresses and
 * metadata, the create, head and patch calls against a scripted fake service, and the same calls
 * against a real TUS server run under node. The usual path is tus_create, which yields the upload
 * address, then tus_head, which asks how much the server holds, then tus_patch_loop, which sends
 * the rest from that offset. Create and head are handed a session, while the patch loop takes its
 * session and pause flag from the shared context, so tests change those between calls. Scripted
 * answers and recorded requests stay in the fake service, so a test that counts requests clears
 * them first where earlier calls would blur the count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "upload/base64.h"
#include "upload/storage_url.h"
#include "upload/tus_transfer.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::FakeShell;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;
using Answer = FakeService::Answer;
using Kind = ApiError::Kind;

// "tok" and "anon" come back in the assertions as the Authorization and apikey headers. The
// address here differs from the fake service's; the calls under test are handed their URL
// explicitly.
const Session kSession{"tok", "refresh", 4'000'000'000, "http://127.0.0.1:9", "anon", "t@x.org"};

// Bytes that differ at every position, so a shifted or repeated block shows.
std::string pattern_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // An xorshift generator: the seed must not be zero, since zero would stay zero for good. Being
    // fixed, it gives the same bytes on each run, and a shorter result is a prefix of a longer
    // one.
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low eight bits of the 32-bit state; the full state carries on to the next
        // byte.
        c = static_cast<char>(x);
    }
    return bytes;
}

// Gives each test a fake service and a context signed in with kSession. `url` stands for an upload
// that already exists, so head and patch can be tested without creating one.
struct TusTest : testing::CtxTest {
    FakeService service;
    std::string url;

    void SetUp() override {
        State state;
        state.session = kSession;
        make(std::move(state));
        url = service.base() + "/files/abc";
    }

    // Writes the file and records its true length as the upload size. A second call with the same
    // name replaces the first file, so a test that needs two sizes at once must pass two names.
    UploadFile file_of(std::size_t bytes, const std::string& name = "Lesson.mp4") {
        const fs::path path = dir / name;
        testing::write_file(path, pattern_bytes(bytes));
        return UploadFile{path, "Lesson", std::nullopt, bytes};
    }

    // Copies the PATCH requests out of the fake's record, in the order it lists them. The result
    // covers everything since the last clear_requests(), not just the latest call.
    std::vector<FakeService::Request> patches() {
        std::vector<FakeService::Request> found;
        for (auto& r : service.requests()) {
            if (r.method == "PATCH") {
                found.push_back(r);
            }
        }
        return found;
    }
};

TEST(StorageUrl, ResolvesLocationsAgainstTheEndpoint) {
    struct Case {
        std::string base;
        std::string reference;
        std::optional<std::string> resolved;
    };
    // Port, directories and query are all present, so a case shows which of them a reference keeps
    // and which it replaces.
    const std::string endpoint = "https://st.example:8443/storage/v1/upload/resumable?x=1";
    // For "../abc?y=2" the last segment "resumable" goes, ".." then removes "upload", and
    // "/storage/v1/" takes "abc?y=2"; the base's own "?x=1" is lost. The empty reference is the
    // one that keeps that query. Surplus ".." steps stop at the root, as "../../../g" shows.
    const std::vector<Case> cases = {
        {endpoint, "/files/abc", "https://st.example:8443/files/abc"},
        {endpoint, "abc", "https://st.example:8443/storage/v1/upload/abc"},
        {endpoint, "../abc?y=2", "https://st.example:8443/storage/v1/abc?y=2"},
        {endpoint, "./a/./b/../c", "https://st.example:8443/storage/v1/upload/a/c"},
        {endpoint, "?z", "https://st.example:8443/storage/v1/upload/resumable?z"},
        {endpoint, "", "https://st.example:8443/storage/v1/upload/resumable?x=1"},
        {endpoint, "//other.example/x", "https://other.example/x"},
        {endpoint, "http://other.example/u/1", "http://other.example/u/1"},
        // As a browser reads it: outer blanks dropped, tabs and line breaks
        // removed, blanks and what an address cannot carry encoded.
        {endpoint, "/files/up 1", "https://st.example:8443/files/up%201"},
        {endpoint, " /files/up\t1 ", "https://st.example:8443/files/up1"},
        {endpoint, "a b?c d'e#f g",
         "https://st.example:8443/storage/v1/upload/a%20b?c%20d%27e#f%20g"},
        {endpoint, "/x\"<>`{}|%20", "https://st.example:8443/x%22%3C%3E%60%7B%7D|%20"},
        {endpoint, "\\files\\a?b\\c", "https://st.example:8443/files/a?b\\c"},
        {"http://h", "abc", "http://h/abc"},
        {"http://h/a/b/c/d;p?q", "../../../g", "http://h/g"},
        {"http://h/a/b/c/d;p?q", "g;x?y#s", "http://h/a/b/c/g;x?y#s"},
        // Not an absolute base: nothing to resolve against.
        {"/storage/upload", "abc", std::nullopt},
        {"", "/files/abc", std::nullopt},
    };
    for (const auto& c : cases) {
        // A reference with blanks, quotes, brackets or backslashes goes through resolve_location
        // alone, because its expected value includes the browser-like cleaning. The others must
        // come out the same from both functions.
        const bool plain = c.reference.find_first_of(" \t\"<>`{}\\") == std::string::npos;
        if (plain) {
            EXPECT_EQ(resolve_reference(c.base, c.reference), c.resolved)
                << c.base << " + " << c.reference;
        }
        EXPECT_EQ(resolve_location(c.base, c.reference), c.resolved)
            << c.base << " + " << c.reference;
    }
}

TEST(StorageUrl, OriginsAndSchemes) {
    EXPECT_EQ(url_origin("HTTPS://St.Example/x"), "https://st.example:443");
    EXPECT_EQ(url_origin("http://user@h:080/x"), "http://h:80");
    EXPECT_EQ(url_origin("http://[::1]:9/x"), "http://[::1]:9");
    EXPECT_EQ(url_origin("file:///etc/passwd"), std::nullopt);
    EXPECT_EQ(url_origin("/relative"), std::nullopt);
    EXPECT_TRUE(has_foreign_scheme("file:///etc/passwd"));
    EXPECT_TRUE(has_foreign_scheme("FTP://h/x"));
    EXPECT_FALSE(has_foreign_scheme("HTTPS://h/x"));
    EXPECT_FALSE(has_foreign_scheme(""));
    EXPECT_FALSE(has_foreign_scheme("/files/abc"));
}

TEST(TusMetadata, EncodesEachValue) {
    // Lengths zero to three cover each padding case. The last input has bytes above 0x7f, which
    // would come out wrong if char were sign-extended, and its result needs "/" from the standard
    // alphabet rather than the URL-safe one.
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
    const UploadFile file{"/r/Class.MOV", "Class", std::nullopt, 10};
    // Each pair is a key, one blank and the encoded value, joined by commas without blanks. The
    // order is fixed here too, as the whole string is compared.
    EXPECT_EQ(tus_metadata("videos", "u1/r1.mov", file),
              "bucketName dmlkZW9z,objectName dTEvcjEubW92,contentType dmlkZW8vcXVpY2t0aW1l,"
              "cacheControl MzYwMA==");
}

TEST_F(TusTest, CreateSendsTheHeadersAndResolvesTheLocation) {
    struct Case {
        std::string location;
        std::string expected;
    };
    // The endpoint ends in "/upload/resumable", so the relative "abc" replaces "resumable" and
    // gives "/upload/abc". Absolute locations are taken as they are, even on another host.
    const std::vector<Case> cases = {
        {"/files/abc", service.base() + "/files/abc"},
        {"abc", service.base() + "/upload/abc"},
        {service.base() + "/files/xyz", service.base() + "/files/xyz"},
        // Storage behind a proxy names a host of its own.
        {"http://other.example/files/abc", "http://other.example/files/abc"},
        {"/files/up 1", service.base() + "/files/up%201"},
    };
    const UploadFile file = file_of(1234);
    for (const auto& c : cases) {
        service.on("POST", "/upload/resumable",
                   std::vector<Answer>{{201, "", {{"Location", c.location}}}});
        const auto created =
            tus_create(kSession, service.base() + "/upload/resumable", "videos", "u1/r1.mp4", file);
        ASSERT_TRUE(created) << c.location << ": " << created.error().to_string();
        EXPECT_EQ(*created, c.expected);
    }
    // The cases differ in the answer alone, so checking the last request covers what each of them
    // sends.
    const auto request = service.requests().back();
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.header("apikey"), "anon");
    EXPECT_EQ(request.header("tus-resumable"), "1.0.0");
    EXPECT_EQ(request.header("upload-length"), "1234");
    EXPECT_EQ(request.header("upload-metadata"), tus_metadata("videos", "u1/r1.mp4", file));
    // Creating announces the length and metadata; the file's bytes travel later, by PATCH.
    EXPECT_EQ(request.body, "");
}

TEST_F(TusTest, CreateTurnsAnswersIntoErrors) {
    const std::string long_body(500, 'e');
    struct Case {
        Answer answer;
        ApiError error;
    };
    // A 201 still fails without a usable Location, and a 200 is an error even though it is a 2xx
    // status. Other answers quote the body, cut to 200 bytes: of the 500 here, 200 remain. Bytes
    // that are not UTF-8 are replaced, so "\xff" becomes U+FFFD while the valid two-byte letter
    // before it survives.
    const std::vector<Case> cases = {
        {{201, ""}, ApiError::other("TUS: no Location")},
        {{201, "", {{"Location", "file:///etc/passwd"}}},
         ApiError::other("storage address is not http or https")},
        {{401, ""}, ApiError::signed_out()},
        {{403, "no"}, ApiError::storage_refused()},
        {{409, ""}, ApiError::other("TUS create 409: object exists", 409)},
        {{503, ""}, ApiError::server_trouble(503)},
        {{200, long_body}, ApiError::other("TUS create 200: " + long_body.substr(0, 200), 200)},
        {{422, "caf\xc3\xa9 \xff"},
         ApiError::other("TUS create 422: caf\xc3\xa9 \xef\xbf\xbd", 422)},
    };
    for (const auto& c : cases) {
        service.on("POST", "/upload", std::vector<Answer>{c.answer});
        const auto created = tus_create(kSession, service.base() + "/upload", "b", "o", file_of(5));
        ASSERT_FALSE(created) << c.answer.status;
        EXPECT_EQ(created.error(), c.error) << c.answer.status;
    }
}

TEST_F(TusTest, RefusesStorageAddressesThatAreNotHttp) {
    // The closing check that no request arrived must count the calls of this test alone.
    service.clear_requests();
    const auto created = tus_create(kSession, "file:///tmp/upload", "b", "o", file_of(5));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), ApiError::other("storage address is not http or https"));
    EXPECT_EQ(tus_head(kSession, "ftp://h/x").error(),
              ApiError::other("storage address is not http or https"));
    EXPECT_EQ(tus_patch_loop(*ctx, "file:///tmp/x", 0, file_of(5), {}).error(),
              ApiError::other("storage address is not http or https"));
    // The refused address names a local path, so nothing may have been written there. The check
    // relies on that path not existing beforehand.
    EXPECT_FALSE(fs::exists("/tmp/upload"));
    // An endpoint that is missing or no full address is the service's
    // mistake, not a lost connection; nothing is sent.
    EXPECT_EQ(tus_create(kSession, "", "b", "o", file_of(5)).error(),
              ApiError::other("no upload url"));
    // A path without scheme or host is told apart from a foreign scheme and from an empty address:
    // each has its own message.
    EXPECT_EQ(tus_create(kSession, "/storage/v1/upload", "b", "o", file_of(5)).error(),
              ApiError::other("storage address is not a full URL"));
    EXPECT_EQ(tus_head(kSession, "").error(), ApiError::other("no upload url"));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(TusTest, HeadReadsTheOffsetOrTheUploadIsGone) {
    using Offset = std::optional<std::uint64_t>;
    // tus_head has three outcomes: an error, success with an offset, and success with an empty
    // offset, which means the upload cannot be continued.
    struct Case {
        Answer answer;
        std::variant<Offset, ApiError> expected;
    };
    // UINT64_MAX still fits, and one more must give an empty offset instead of wrapping round to
    // 0, which would look like a fresh upload. A leading "+" is accepted, but a sign alone or
    // trailing letters are not. 403, 404 and 410 count as gone; 401 and 409 stay errors, so the
    // caller does not give up the upload for them.
    const std::vector<Case> cases = {
        {{200, "", {{"Upload-Offset", "+123"}}}, Offset(123)},
        {{204, "", {{"Upload-Offset", "18446744073709551615"}}}, Offset(UINT64_MAX)},
        {{200, "", {{"Upload-Offset", "18446744073709551616"}}}, Offset()},
        {{200, "", {{"Upload-Offset", "-1"}}}, Offset()},
        {{200, "", {{"Upload-Offset", "12a"}}}, Offset()},
        {{200, "", {{"Upload-Offset", "+"}}}, Offset()},
        {{200, ""}, Offset()},
        {{404, ""}, Offset()},
        {{410, ""}, Offset()},
        {{403, ""}, Offset()},
        {{401, ""}, ApiError::other("TUS HEAD 401", 401)},
        {{409, ""}, ApiError::other("TUS HEAD 409", 409)},
        {{502, ""}, ApiError::server_trouble(502)},
    };
    for (const auto& c : cases) {
        service.on("HEAD", "/files/abc", std::vector<Answer>{c.answer});
        const auto held = tus_head(kSession, url);
        if (std::holds_alternative<Offset>(c.expected)) {
            // This tests that the call succeeded, not that an offset was found; the inner optional
            // is compared on the next line.
            ASSERT_TRUE(held) << c.answer.status << " " << held.error().to_string();
            EXPECT_EQ(*held, std::get<Offset>(c.expected)) << c.answer.status;
        } else {
            ASSERT_FALSE(held) << c.answer.status;
            EXPECT_EQ(held.error(), std::get<ApiError>(c.expected));
        }
    }
    EXPECT_EQ(service.requests().back().header("tus-resumable"), "1.0.0");
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer tok");
}

TEST_F(TusTest, PatchLoopSendsChunksAndFollowsTheServersOffset) {
    // Small chunks make a 2500-byte file need several PATCH requests. The setting is scoped, so
    // later tests see their own environment again.
    ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", "1000");
    const UploadFile file = file_of(2500);
    const std::string bytes = testing::read_file(file.path);
    // The first answer names no offset (advance by the chunk), the second
    // goes back: the next chunk starts where the server says.
    service.on("PATCH", "/files/abc",
               std::vector<Answer>{{204, ""},
                                   {204, "", {{"Upload-Offset", "1500"}}},
                                   {204, "", {{"Upload-Offset", "2500"}}}});
    std::vector<std::uint64_t> positions;
    std::mutex mutex;
    const auto result = tus_patch_loop(*ctx, url, 0, file, [&](std::uint64_t p) {
        std::lock_guard lock(mutex);
        positions.push_back(p);
    });
    ASSERT_TRUE(result) << result.error().to_string();
    const auto sent = patches();
    ASSERT_EQ(sent.size(), 3u);
    // Trace: 0 plus a chunk of 1000 gives 1000, as the first answer names no offset. The second
    // chunk covers 1000 to 2000, but the server reports 1500, so the third starts there and its
    // 1000 bytes reach the end at 2500.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, 1000}, {1000, 1000}, {1500, 1000}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].header("upload-offset"), std::to_string(expected[i].first));
        EXPECT_EQ(sent[i].header("content-length"), std::to_string(expected[i].second));
        EXPECT_EQ(sent[i].header("content-type"), "application/offset+octet-stream");
        EXPECT_EQ(sent[i].header("tus-resumable"), "1.0.0");
        // Compares with the file from the expected offset, which catches a loop that sends the
        // right header but reads on from the wrong place.
        EXPECT_EQ(sent[i].body, bytes.substr(expected[i].first, expected[i].second));
    }
    // Progress starts at the given offset and ends at the file size. 1500 must appear as well,
    // which shows that the server's setback is reported too.
    EXPECT_EQ(positions.front(), 0u);
    EXPECT_EQ(positions.back(), 2500u);
    EXPECT_TRUE(std::find(positions.begin(), positions.end(), 1500u) != positions.end());
}

TEST_F(TusTest, PatchLoopFailures) {
    ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", "1000");
    struct Case {
        std::string name;
        std::vector<Answer> patch;
        std::vector<Answer> head;
        ApiError error;
    };
    // On a 409 the loop asks HEAD where to go on: an empty offset there ends the upload, and a
    // failing HEAD passes its own error through. The cases with an empty HEAD list end on the
    // PATCH answer alone. An answer listed once serves repeated requests, which the two "no
    // progress" cases depend on.
    const std::vector<Case> cases = {
        {"409 and gone", {{409, ""}}, {{404, ""}}, ApiError::other("TUS upload vanished")},
        {"409 and HEAD fails", {{409, ""}}, {{500, ""}}, ApiError::server_trouble(500)},
        {"401", {{401, ""}}, {}, ApiError::signed_out()},
        {"503", {{503, ""}}, {}, ApiError::server_trouble(503)},
        {"418", {{418, ""}}, {}, ApiError::other("TUS PATCH 418", 418)},
        {"offset never moves",
         {{204, "", {{"Upload-Offset", "0"}}}},
         {},
         ApiError::other("TUS PATCH: no progress at offset 0")},
        {"409 with the same offset each time",
         {{409, ""}},
         {{200, "", {{"Upload-Offset", "0"}}}},
         ApiError::other("TUS PATCH: no progress at offset 0")},
    };
    for (const auto& c : cases) {
        service.on("PATCH", "/files/abc", c.patch);
        service.on("HEAD", "/files/abc", c.head);
        service.clear_requests();
        const auto result = tus_patch_loop(*ctx, url, 0, file_of(2500), {});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // An offset that stands still is tried three times before the loop gives up; without that
        // bound it would send the same chunk for ever.
        if (c.error.text.starts_with("TUS PATCH: no progress")) {
            EXPECT_EQ(patches().size(), 3u) << c.name;
        }
    }
}

TEST_F(TusTest, TheUploadAddressIsReachedWhereverTheLocationLeads) {
    // A Location with a blank, and one on another origin: HEAD and PATCH
    // reach both, with the upload's headers.
    FakeService cdn;
    struct Case {
        // A reference, because the case must script and inspect the very service that receives the
        // requests.
        FakeService& storage;
        std::string location;
        std::string path;
    };
    // The fake matches paths in decoded form: the blank is sent as "%20" and still counts under
    // "/files/up 1".
    const std::vector<Case> cases = {
        {service, "/files/up 1", "/files/up 1"},
        {cdn, cdn.base() + "/u/9", "/u/9"},
    };
    const UploadFile file = file_of(700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        service.on("POST", "/upload", std::vector<Answer>{{201, "", {{"Location", c.location}}}});
        c.storage.on("HEAD", c.path, std::vector<Answer>{{200, "", {{"Upload-Offset", "200"}}}});
        c.storage.on("PATCH", c.path, std::vector<Answer>{{204, "", {{"Upload-Offset", "700"}}}});
        const auto created = tus_create(kSession, service.base() + "/upload", "b", "o", file);
        ASSERT_TRUE(created) << created.error().to_string();
        const auto held = tus_head(kSession, *created);
        ASSERT_TRUE(held) << held.error().to_string();
        ASSERT_EQ(*held, std::optional<std::uint64_t>(200));
        // Starts at the 200 that HEAD reported, leaving 500 of the 700 bytes, which fit in a
        // single PATCH at the default chunk size.
        ASSERT_TRUE(tus_patch_loop(*ctx, *created, 200, file, {}));
        ASSERT_EQ(c.storage.count("PATCH", c.path), 1u);
        // The first service also records the POST that created the upload, so requests are
        // filtered by path before their headers are checked.
        for (const auto& request : c.storage.requests()) {
            if (request.path == c.path) {
                EXPECT_EQ(request.header("authorization"), "Bearer tok") << request.method;
                EXPECT_EQ(request.header("apikey"), "anon") << request.method;
                EXPECT_EQ(request.header("tus-resumable"), "1.0.0") << request.method;
            }
        }
    }
    // The cdn case runs last and its last request is the PATCH, so its body must be the file
    // without the 200 bytes already held.
    EXPECT_EQ(testing::read_file(file.path).substr(200), cdn.requests().back().body);
}

// The first chunk, 0 to 1000, is refused with 409 and HEAD reports 700. The second PATCH carries
// the 800 bytes left, less than a full chunk, and its 204 without an offset advances the loop to
// 1500, the end.
TEST_F(TusTest, PatchAfterAConflictResumesAtTheHeldOffset) {
    ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", "1000");
    service.on("PATCH", "/files/abc", std::vector<Answer>{{409, ""}, {204, ""}});
    service.on("HEAD", "/files/abc", std::vector<Answer>{{200, "", {{"Upload-Offset", "700"}}}});
    ASSERT_TRUE(tus_patch_loop(*ctx, url, 0, file_of(1500), {}));
    const auto sent = patches();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("upload-offset"), "700");
    EXPECT_EQ(sent[1].header("content-length"), "800");
}

TEST_F(TusTest, ChunkSizeFallsBackToTheDefault) {
    // No number, a negative one, a bare sign and zero: a chunk size of zero could never advance.
    for (const char* value : {"abc", "-5", "+", "0"}) {
        ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", value);
        service.clear_requests();
        service.on("PATCH", "/files/abc", std::vector<Answer>{{204, ""}});
        // Ten bytes past the default make the chunk size visible: one full chunk, then a rest of
        // 10.
        ASSERT_TRUE(tus_patch_loop(*ctx, url, 0, file_of(DEFAULT_CHUNK_BYTES + 10), {}));
        const auto sent = patches();
        ASSERT_EQ(sent.size(), 2u) << value;
        EXPECT_EQ(sent[0].header("content-length"), std::to_string(DEFAULT_CHUNK_BYTES)) << value;
        EXPECT_EQ(sent[1].header("content-length"), "10") << value;
    }
}

TEST_F(TusTest, NothingToSendOrNothingToRead) {
    // An empty file is a success without a PATCH, and position 0 is still reported once.
    std::vector<std::uint64_t> positions;
    EXPECT_TRUE(
        tus_patch_loop(*ctx, url, 0, file_of(0), [&](std::uint64_t p) { positions.push_back(p); }));
    EXPECT_EQ(positions, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(patches().empty());

    // The size claims 10 bytes, so there is something to send and the loop has to open the file;
    // the system's own error text comes back.
    const UploadFile missing{dir / "missing.mp4", "x", std::nullopt, 10};
    EXPECT_EQ(tus_patch_loop(*ctx, url, 0, missing, {}).error(),
              ApiError::other("No such file or directory"));

    ctx->paused_flag->store(true);
    EXPECT_EQ(tus_patch_loop(*ctx, url, 0, file_of(10), {}).error(), ApiError::paused());
    // Lowered again so that the next check meets the missing session and not the pause.
    ctx->paused_flag->store(false);

    // The lock is a temporary and is released at the end of this statement, before the loop needs
    // the state itself.
    ctx->state.lock()->session.reset();
    EXPECT_EQ(tus_patch_loop(*ctx, url, 0, file_of(10), {}).error(), ApiError::signed_out());
    EXPECT_TRUE(patches().empty());
}

TEST_F(TusTest, AServerThatTakesTheChunkAndNeverAnswersIsOffline) {
    ManualClock clock(false);
    // Declared after the clock it installs, so it is destroyed first and the clock outlives its
    // use.
    ScopedClock installed(clock);
    service.on("PATCH", "/files/abc", std::vector<Answer>{{204, "", {}, {}, true}});
    // Past three stall times (the chunk is handed over) until the loop gives up.
    const auto result = testing::drive_with_clock(
        clock, 271'000, [&] { return tus_patch_loop(*ctx, url, 0, file_of(5000), {}); });
    ASSERT_FALSE(result);
    // A server that falls silent after taking the data is reported like a lost connection, not as
    // server trouble, since no status ever arrived.
    EXPECT_EQ(result.error(), ApiError::no_network());
}

// The real TUS server of the end-to-end tests, on loopback.
class TusServerProcess {
  public:
    // Reports failure through its fields instead of throwing: pid_ stays 0 when node could not be
    // started, and port_ stays 0 when it started but announced no port. Otherwise it returns once
    // the server has printed its first line.
    TusServerProcess(const fs::path& files, const fs::path& log) {
        const std::string script = QUORVELLA_TEST_FIXTURES "/../e2e/tus_server.mjs";
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // below do not carry the flag. Otherwise the child would hold the writing end of its own
        // input and never see it close.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<std::string> args = {"node",         script,  "--dir",
                                         files.string(), "--log", log.string()};
        // The pointers lead into the strings of `args`, which must neither change nor go away
        // before the spawn. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Looks node up in PATH and returns an error number directly; errno is not the thing to
        // check.
        const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        // The parent then closes its copies of the child's ends. If the writing end of from_child
        // stayed open here, the read below would never see the end of input when node exits
        // without printing.
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        if (spawned != 0) {
            // The value is unspecified after a failed spawn, and both spawned() and the destructor
            // take a positive pid for a running child.
            pid_ = 0;
            ::close(from_child[0]);
            return;
        }
        std::string line;
        char c;
        // Blocks until the server has written a whole line, which is also the wait for it to start
        // up. The loop ends at end of input too, when the process has died.
        while (::read(from_child[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(from_child[0]);
        // Parsing without exceptions: an empty or broken line gives a value that is no object, so
        // port_ stays 0 and SetUp reports it.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("port")) {
            port_ = parsed["port"].get<int>();
        }
    }
    // waitpid reaps the child and makes sure the server has stopped before its directory is
    // removed.
    ~TusServerProcess() {
        ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True even if node exited straight after starting, for instance because the script failed;
    // the port tells whether the server came up.
    bool spawned() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files"; }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int port_ = 0;
};

struct RealTusTest : TusTest {
    // Must be declared before `server`: members are destroyed in reverse order, so the process
    // ends before its directory goes.
    TempDir server_dir;
    std::unique_ptr<TusServerProcess> server;

    void SetUp() override {
        TusTest::SetUp();
        server = std::make_unique<TusServerProcess>(server_dir / "files", server_dir / "log");
        // A machine without node skips these tests, but a node that starts and gives no port is a
        // failure, so a broken setup does not pass unnoticed.
        if (!server->spawned()) {
            GTEST_SKIP() << "node is not installed";
        }
        ASSERT_GT(server->port(), 0) << "the TUS server did not start; run scripts/setup --tests";
    }

    // The server stores an upload under the last segment of its address.
    std::string stored(const std::string& upload_url) {
        return testing::read_file(server_dir / "files" / fs::path(upload_url).filename());
    }

    // The server logs one JSON object per request and line. Parsing throws on a malformed line,
    // which fails the test.
    std::vector<nlohmann::json> logged() {
        std::vector<nlohmann::json> lines;
        std::istringstream in(testing::read_file(server_dir / "log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
};

// Header names in the order they arrived, less those the HTTP client adds.
std::vector<std::string> header_names(const nlohmann::json& request) {
    // Content-Length is kept, as the tests compare it. Order and spelling are preserved too, so
    // the expected lists must match both.
    std::vector<std::string> names;
    for (const auto& h : request["headers"]) {
        const std::string name = h[0];
        if (name != "Host" && name != "User-Agent" && name != "Accept") {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(RealTusTest, UploadArrivesWholeInChunks) {
    ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", "1048576");
    // Two and a half chunks of 1048576 bytes: two full ones and a last one of 524288.
    const UploadFile file = file_of(2'621'440, "Algebra.mp4");
    const auto created = tus_create(kSession, server->endpoint(), "videos", "u1/r1.mp4", file);
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*url_origin(*created), *url_origin(server->endpoint()));
    ASSERT_TRUE(tus_patch_loop(*ctx, *created, 0, file, {}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(stored(*created) == testing::read_file(file.path));

    const auto info = nlohmann::json::parse(testing::read_file(
        server_dir / "files" / (fs::path(*created).filename().string() + ".json")));
    EXPECT_EQ(info["size"], 2'621'440);
    // The server has decoded the metadata by now, so this checks the encoding from the receiving
    // side.
    EXPECT_EQ(info["metadata"], (nlohmann::json{{"bucketName", "videos"},
                                                {"objectName", "u1/r1.mp4"},
                                                {"contentType", "video/mp4"},
                                                {"cacheControl", "3600"}}));

    const auto requests = logged();
    // One POST and three PATCH requests; a HEAD or a repeated chunk would raise the count.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(header_names(requests[0]),
              (std::vector<std::string>{"Authorization", "apikey", "Tus-Resumable", "Upload-Length",
                                        "Upload-Metadata", "Content-Length"}));
    const std::vector<std::pair<std::string, std::string>> chunks = {
        {"0", "1048576"}, {"1048576", "1048576"}, {"2097152", "524288"}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& patch = requests[i + 1];
        EXPECT_EQ(patch["method"], "PATCH");
        EXPECT_EQ(header_names(patch),
                  (std::vector<std::string>{"Authorization", "apikey", "Tus-Resumable",
                                            "Upload-Offset", "Content-Type", "Content-Length"}));
        std::map<std::string, std::string> values;
        for (const auto& h : patch["headers"]) {
            values[h[0]] = h[1];
        }
        EXPECT_EQ(values["Authorization"], "Bearer tok");
        EXPECT_EQ(values["apikey"], "anon");
        EXPECT_EQ(values["Upload-Offset"], chunks[i].first);
        EXPECT_EQ(values["Content-Length"], chunks[i].second);
        EXPECT_EQ(values["Content-Type"], "application/offset+octet-stream");
    }
}

TEST_F(RealTusTest, PausedUploadResumesFromTheServersOffset) {
    ScopedEnv chunk("QUORVELLA_CHUNK_BYTES", "1048576");
    const UploadFile file = file_of(2'621'440);
    const auto created = tus_create(kSession, server->endpoint(), "videos", "o", file);
    ASSERT_TRUE(created);
    // Pause once the second chunk has begun.
    const auto paused = tus_patch_loop(*ctx, *created, 0, file, [this](std::uint64_t position) {
        // Strictly greater: at exactly 1'048'576 the second chunk has not sent a byte yet.
        if (position > 1'048'576) {
            ctx->paused_flag->store(true);
        }
    });
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), ApiError::paused());

    const auto held = tus_head(kSession, *created);
    // Both levels count: the call succeeded, and the server still holds an offset for the upload.
    ASSERT_TRUE(held && *held);
    // The first chunk was complete before the pause, so at least that much is held, and the pause
    // came before the end. How much of the second chunk was kept depends on timing, hence a range.
    EXPECT_GE(**held, 1'048'576u);
    EXPECT_LT(**held, 2'621'440u);
    // With the flag still raised the second loop would return the paused error at once.
    ctx->paused_flag->store(false);
    // Starts at the largest value so that the first reported position replaces it.
    std::uint64_t first_position = UINT64_MAX;
    ASSERT_TRUE(tus_patch_loop(*ctx, *created, **held, file, [&](std::uint64_t p) {
        first_position = std::min(first_position, p);
    }));
    // The lowest position seen is the held offset, so nothing before it was sent again.
    EXPECT_EQ(first_position, **held);
    EXPECT_TRUE(stored(*created) == testing::read_file(file.path));
}

}  // namespace
}  // namespace qv

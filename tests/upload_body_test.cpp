/*
 * Checks the parts an upload is built from: reading a slice of a file, deciding when a transfer
 * has stalled, parsing the server's offer and choosing a content type. The body and the watchdog
 * meet only in the shared TransferCounters: a read raises the sent count and marks progress, and
 * the watchdog compares both with its limits. The time-dependent tests step a manual clock, so
 * limits of minutes are tested to the millisecond without sleeping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/test_support.h"
#include "upload/content_type.h"
#include "upload/stall_watchdog.h"
#include "upload/upload_body.h"
#include "upload/upload_target.h"

namespace qv {
namespace {

using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;

TEST(UploadBody, FillsTheRoomInReadsWithinItsLengthAndReportsEachRead) {
    ManualClock clock(false);
    ScopedClock installed(clock);
    TempDir dir;
    // The slice under test is bytes 100,000 to 650,000 of 700,000, so the body has to stop at its
    // own length and not at the end of the file. The pattern repeats every 251 bytes, which does
    // not divide the read size, so a skipped or repeated read would show up in the comparison.
    std::string bytes(700'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    testing::write_file(dir / "f", bytes);
    auto file = OpenFile::open_at(dir / "f", 100'000);
    ASSERT_TRUE(file);
    auto counters = std::make_shared<TransferCounters>(clock.mono_ms());
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::uint64_t> positions;
    UploadBody body(*file, 550'000, TUS_READ_BYTES, 100'000, counters, paused,
                    [&](std::uint64_t p) { positions.push_back(p); });
    std::string sent;
    std::vector<std::size_t> blocks;
    std::vector<char> buffer(2 * TUS_READ_BYTES + 1000);  // more room than one read takes
    // Makes the counters 5 s idle before the first read; without this step the final idle check
    // would pass even if reads recorded no progress.
    clock.advance(5'000);
    for (;;) {
        auto block = body.next(buffer);
        ASSERT_TRUE(block);
        blocks.push_back(*block);
        if (*block == 0) {
            break;
        }
        sent.append(buffer.data(), *block);
    }
    EXPECT_EQ(sent, bytes.substr(100'000, 550'000));
    // The room is filled whole, one read of at most 256 KiB after another;
    // every read is reported as it comes.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{525'288, 24'712, 0}));
    // Positions are absolute file offsets after each read: 100,000 + 262,144 = 362,144, then
    // 624,288, then the 1,000 bytes of room left give 625,288. The second call reads the remaining
    // 24,712.
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{362'144, 624'288, 625'288, 650'000}));
    EXPECT_EQ(counters->sent.load(), 550'000u);
    EXPECT_EQ(counters->idle_ms(clock.mono_ms()), 0u);  // every read counts as progress
}

TEST(UploadBody, OnlyARegularFileIsOpenedAndNothingElseWaits) {
    TempDir dir;
    // A FIFO without a writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    // The type that counts is that of the link's target: this link leads to a device and is
    // refused, while the one to a plain file further down opens.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp4");
    std::filesystem::create_directories(dir / "folder.mp4");
    for (const char* name : {"fifo.mp4", "zero.mp4", "folder.mp4"}) {
        auto file = OpenFile::open_at(dir / name, 0);
        ASSERT_FALSE(file) << name;
        EXPECT_EQ(file.error(), "not a regular file") << name;
    }
    testing::write_file(dir / "real.mp4", "video");
    std::filesystem::create_symlink("real.mp4", dir / "link.mp4");
    // Offset 1 makes reading start at the second byte, hence "ideo".
    auto linked = OpenFile::open_at(dir / "link.mp4", 1);
    ASSERT_TRUE(linked);
    char into[16];
    auto read = (*linked)->read(into);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(into, *read), "ideo");
}

TEST(UploadBody, PauseDropsTheBlockJustRead) {
    TempDir dir;
    testing::write_file(dir / "f", std::string(2'000'000, 'x'));
    auto counters = std::make_shared<TransferCounters>(0);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::uint64_t> positions;
    // Uploads are paused while the second read of a fill is under way.
    UploadBody body(*OpenFile::open_at(dir / "f", 0), 2'000'000, TUS_READ_BYTES, 0, counters,
                    paused, [&](std::uint64_t p) {
                        positions.push_back(p);
                        // Set from inside the first read's report, so the flag is already up when
                        // the second read of the same fill finishes. That read then reaches
                        // neither the sent count nor the positions.
                        paused->store(true);
                    });
    std::vector<char> buffer(4 * TUS_READ_BYTES);
    // The bytes read before the pause go; those of the read after it do not,
    // and the stream ends there.
    const auto given = body.next(buffer);
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, TUS_READ_BYTES);
    const auto stopped = body.next(buffer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "paused");
    EXPECT_EQ(counters->sent.load(), TUS_READ_BYTES);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{TUS_READ_BYTES}));

    // Paused before anything of a fill was read: the call itself fails.
    UploadBody later(*OpenFile::open_at(dir / "f", 0), 2'000'000, TUS_READ_BYTES, 0, counters,
                     paused, {});
    // The shared flag is still set from above, so this body has no earlier bytes to hand over and
    // reports the pause straight away.
    const auto at_once = later.next(buffer);
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error(), "paused");
}

TEST(StallWatchdog, FiresOnlyAfterTheLimitHasPassed) {
    struct Case {
        std::uint64_t idle_ms;
        std::uint64_t stall_secs;
        bool answer_outstanding;
        bool fires;
    };
    // The limit is stall_secs * 1000, tripled while an answer is outstanding, and idle time must
    // exceed it: 90 s gives 90,000 or 270,000 ms. Zero seconds does not switch the check off. In
    // the last row a wrapping product would give UINT64_MAX - 2,999 and fire, so the limit has to
    // saturate.
    const std::vector<Case> cases = {
        {90'000, 90, false, false},
        {90'001, 90, false, true},
        {269'999, 90, true, false},
        {270'000, 90, true, false},
        {270'001, 90, true, true},
        {1, 0, false, true},
        {UINT64_MAX, UINT64_MAX, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stall_exceeded(c.idle_ms, c.stall_secs, c.answer_outstanding), c.fires)
            << c.idle_ms << " " << c.stall_secs << " " << c.answer_outstanding;
    }
}

TEST(StallWatchdog, ChecksOncePerPeriodAndTriplesOnceTheChunkIsSent) {
    ManualClock clock(false);
    ScopedClock installed(clock);
    ScopedEnv stall("QUORVELLA_STALL_SECS", std::nullopt);
    auto counters = std::make_shared<TransferCounters>(clock.mono_ms());
    // Checks come at most once per 1,000 ms, and the chunk is 100 bytes long. With the variable
    // unset the limit is 90 s.
    StallWatchdog watchdog(counters, 1'000, 100);
    clock.advance(90'000);
    EXPECT_FALSE(watchdog());  // exactly the limit
    // Idle time is now 90,500 ms, past the limit, yet nothing fires because the next check is not
    // due until 91,000.
    clock.advance(500);
    EXPECT_FALSE(watchdog());  // between checks
    // Writing the count directly does not mark progress, so idle time keeps running from the start
    // and only the limit changes, to 270 s.
    counters->sent = 100;      // whole chunk handed over: only the answer is outstanding
    clock.advance(500);
    EXPECT_FALSE(watchdog());
    clock.advance(179'000);
    EXPECT_FALSE(watchdog());  // 270 s
    clock.advance(1'000);
    EXPECT_EQ(watchdog(), "stalled");

    // The setting is read at each check; a read of the file starts the count anew.
    ScopedEnv short_stall("QUORVELLA_STALL_SECS", "5");
    // Without a chunk size the limit is never tripled: 10 s idle fires below, where a tripled
    // limit of 15 s would not.
    StallWatchdog presigned(counters, 5'000, std::nullopt);
    counters->note_progress(clock.mono_ms());
    clock.advance(5'000);
    EXPECT_FALSE(presigned());
    clock.advance(5'000);
    EXPECT_EQ(presigned(), "stalled");
}

TEST(UploadTarget, ReadsMembersOfTheRightTypeOnly) {
    const auto target = read_upload_target(nlohmann::json::parse(R"({
        "key": "u/r.mp4", "exists": true, "bytes": 42,
        "tus": {"endpoint": "https://s/upload", "bucket": 7},
        "url": "https://s/put", "method": "PUT", "headers": {"a": "1", "b": null}})"));
    EXPECT_EQ(target.key, "u/r.mp4");
    EXPECT_EQ(target.exists, true);
    EXPECT_EQ(target.bytes, 42u);
    // A member of the wrong type is dropped on its own: the numeric bucket becomes empty while the
    // endpoint beside it is kept. The null header goes the same way.
    EXPECT_EQ(target.tus, (TusOffer{"https://s/upload", ""}));
    EXPECT_EQ(target.url, "https://s/put");
    EXPECT_EQ(target.method, "PUT");
    ASSERT_EQ(target.headers.size(), 1u);
    EXPECT_EQ(target.headers[0].name, "a");
    EXPECT_EQ(target.headers[0].value, "1");

    // Negative and fractional sizes count as wrong types too, and a root that is not an object
    // yields an empty target instead of an error.
    for (const char* text :
         {R"({"key": 1, "exists": "yes", "bytes": -1, "tus": "x", "url": null, "headers": []})",
          R"({"bytes": 1.5, "headers": {"a": 1}})", "null", "[1]"}) {
        const auto wrong = read_upload_target(nlohmann::json::parse(text));
        EXPECT_FALSE(wrong.key || wrong.exists || wrong.bytes || wrong.tus || wrong.url ||
                     wrong.method || !wrong.headers.empty())
            << text;
    }
}

TEST(ContentType, FollowsTheExtensionOfTheLastComponent) {
    // Case is ignored and only the last extension counts. An unknown extension gives the generic
    // binary type, whereas a name without one falls back to video/mp4. A leading dot starts no
    // extension, a trailing slash leaves an empty last component, and an extension with a
    // non-ASCII byte also takes the fallback.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/r/a.MOV", "video/quicktime"},
        {"/r/a.m4v", "video/x-m4v"},
        {"/r/a.JPG", "image/jpeg"},
        {"/r/a.jpeg", "image/jpeg"},
        {"/r/a.bin", "application/octet-stream"},
        {"/r/a.mp4", "video/mp4"},
        {"/r/a.tar.mov", "video/quicktime"},
        {"/r/.mov", "video/mp4"},
        {"/r/x.mov/", "video/mp4"},
        {"/r/noext", "video/mp4"},
        {"/r/..", "video/mp4"},
        {"/r/a.mo\xff", "video/mp4"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

}  // namespace
}  // namespace qv

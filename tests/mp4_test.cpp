/*
 * Checks how mp4_duration gets a recording's length from its movie header and how mp4_find_box
 * bounds what it finds. Small helpers build boxes byte by byte, so a table can pair valid, cut and
 * malformed layouts with the expected seconds or with nullopt. The strings are written to a
 * temporary file and read back through the function under test. The last test does the same with
 * clips made by ffmpeg, and is skipped where ffmpeg does not run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/test_support.h"
#include "zoom/mp4.h"

namespace qv {
namespace {

using testing::TempDir;
using testing::write_file;

// Fills the string from its last byte backwards, because the lowest byte of v is taken first:
// be32(0x200) gives 00 00 02 00.
std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, v >>= 8) {
        s[i] = static_cast<char>(v & 0xFF);
    }
    return s;
}

std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// The size field counts its own 8 header bytes too, so a payload of 1 byte gives a size of 9. The
// type must be four characters long, or the payload starts at the wrong place.
std::string box(const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd", be32(0) + be32(0) + be32(0) + be32(timescale) + be32(duration) +
                           std::string(80, '\0'));
}

// Version 1 widens the two times and the duration to 64 bits but keeps the timescale at 32, so
// this box is 120 bytes long where version 0 takes 108.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
    return box("mvhd", be32(0x01000000) + be64(0) + be64(0) + be32(timescale) + be64(duration) +
                           std::string(80, '\0'));
}

const std::string kFtyp = box("ftyp", "isom" + be32(0x200) + "isomiso2mp41");

struct Mp4Case {
    std::string name;
    std::string bytes;
    std::optional<double> duration;
};

TEST(Mp4Duration, ReadsCraftedBoxes) {
    const std::string mdat = box("mdat", std::string(100, 'x'));
    const std::string moov_with_mvhd = box("moov", mvhd_v0(1000, 7250));
    // The expected value is duration divided by timescale, such as 1800 / 600 = 3.0. kFtyp is 28
    // bytes long, so the wrapping case claims 2^64 - 28 bytes and its end would land on offset 0.
    // The cut mvhd keeps 24 of its 120 bytes and ends before the timescale.
    const std::vector<Mp4Case> cases = {
        {"version 0", kFtyp + mdat + moov_with_mvhd, 7.25},
        {"version 1", kFtyp + box("moov", mvhd_v1(1000, 90500)) + mdat, 90.5},
        {"mvhd after another box in moov",
         kFtyp + box("moov", box("udta", "abc") + mvhd_v0(600, 1800)), 3.0},
        {"64-bit box size",
         kFtyp + be32(1) + "mdat" + be64(16 + 100) + std::string(100, 'x') + moov_with_mvhd, 7.25},
        {"last box of size 0 runs to the end",
         kFtyp + mdat + be32(0) + "moov" + mvhd_v0(1000, 7250), 7.25},
        {"zero duration", kFtyp + box("moov", mvhd_v0(600, 0)), std::nullopt},
        {"zero timescale", kFtyp + box("moov", mvhd_v0(0, 600)), std::nullopt},
        {"no moov", kFtyp + mdat, std::nullopt},
        {"moov without mvhd", kFtyp + box("moov", box("trak", "x")), std::nullopt},
        {"box of size 4 ends the search", kFtyp + be32(4) + "free" + moov_with_mvhd, std::nullopt},
        // Wrapping around to offset 0 would walk the same boxes for ever.
        {"box size that wraps past 2^64",
         kFtyp + be32(1) + "free" + be64(UINT64_MAX - kFtyp.size() + 1) + moov_with_mvhd,
         std::nullopt},
        {"box size of 2^64 - 1", kFtyp + be32(1) + "free" + be64(UINT64_MAX) + moov_with_mvhd,
         std::nullopt},
        {"cut inside mvhd", kFtyp + be32(8 + 120) + "moov" + mvhd_v1(1000, 90500).substr(0, 24),
         std::nullopt},
        {"cut inside a 64-bit size", kFtyp + be32(1) + "moov" + std::string(3, '\0'), std::nullopt},
        {"zeros", std::string(64, '\0'), std::nullopt},
        {"empty", "", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "f.mp4";
        write_file(path, c.bytes);
        EXPECT_EQ(mp4_duration(path), c.duration);
    }
    EXPECT_EQ(mp4_duration(dir / "missing.mp4"), std::nullopt);
    // Neither waits for a writer nor reads a device for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    EXPECT_EQ(mp4_duration(dir / "fifo.mp4"), std::nullopt);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp4");
    EXPECT_EQ(mp4_duration(dir / "zero.mp4"), std::nullopt);
}

TEST(Mp4Duration, FindBoxKeepsThePayloadInsideTheRange) {
    TempDir dir;
    const auto path = dir / "f.mp4";
    // A box that claims more than its parent holds is cut at the parent's end.
    write_file(path, kFtyp + be32(1000) + "moov" + std::string(20, 'x'));
    std::ifstream file(path, std::ios::binary);
    // 28 is the 8-byte header plus the 20 bytes really written, far less than the 1000 that the
    // box claims.
    const std::uint64_t end = kFtyp.size() + 28;
    const auto moov = mp4_find_box(file, 0, end, "moov");
    ASSERT_TRUE(moov);
    EXPECT_EQ(moov->first, kFtyp.size() + 8);
    EXPECT_EQ(moov->second, end);
    EXPECT_FALSE(mp4_find_box(file, 0, end, "mvhd"));
    // Fewer than 8 bytes before the end: nothing to look at.
    EXPECT_FALSE(mp4_find_box(file, 0, 7, "ftyp"));
}

bool have_ffmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// A small real recording made by ffmpeg.
void make_video(const std::filesystem::path& path, const std::string& seconds,
                const std::string& flags) {
    // At 10 frames a second, 4.9 seconds are exactly 49 frames, so the length needs no rounding.
    // The -y lets ffmpeg overwrite the clip left by the previous case.
    const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=black:s=32x32:r=10 -t " +
                                seconds + " -c:v mpeg4 " + flags + " '" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Mp4Duration, ReadsFilesMadeByFfmpeg) {
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    struct Case {
        std::string seconds;
        std::string flags;
        std::optional<double> duration;
    };
    const std::vector<Case> cases = {
        {"4.9", "", 4.9},
        {"5", "", 5.0},
        {"5", "-movflags +faststart", 5.0},
        // Fragmented files leave the movie header's duration at 0.
        {"5", "-movflags frag_keyframe+empty_moov", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds + " " + c.flags);
        const auto path = dir / "clip.mp4";
        make_video(path, c.seconds, c.flags);
        EXPECT_EQ(mp4_duration(path), c.duration);
    }
}

}  // namespace
}  // namespace qv

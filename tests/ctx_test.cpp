/*
 * Exercises the shared context and the free helpers around it through their visible effects: the
 * status line, the upload rows, the saved state, the queue and the log file. The context tests run
 * on a fixture that builds `ctx` before each one, with a fake shell recording the item texts and a
 * temporary folder holding state.json and quorvella.log. Calls such as `queue_paths` and
 * `flip_pause` change several of these at once, so the tests read each place back and compare.
 * `ui`, `state` and `manual_queue` are reached through short-lived locks, while the pause flag is
 * loaded and stored directly. The later tests need no context and set environment variables or
 * make files themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/home_folder.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "context/ctx.h"
#include "fakes/ctx_fixture.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "ui/pause.h"
#include "updates/install_layout.h"
#include "zoom/zoom_folder.h"

namespace qv {
namespace {

using testing::FakeShell;
using testing::ManualClock;
using testing::ScopedClock;
using testing::ScopedEnv;
using testing::TempDir;

// Filled in so that `State::session` is set; the status cases differ in whether a session is
// present, not in what its fields hold.
Session some_session() {
    return Session{"access", "refresh", 2'000'000'000, "https://auth.example", "anon", "t@x.org"};
}

// Builds a default context before each test. A test that needs another start state, or a watch
// folder override, calls `make` again, which replaces `ctx`.
struct CtxFixture : testing::CtxTest {
    void SetUp() override { make(); }
};

// The cases pin the order: paused, then an Account row, then Offline, then Trouble, then the
// missing sign-in, then the idle text. Rows are listed out of rank on purpose. In the second case
// Trouble comes first yet the Offline text wins, so the choice goes by rank and not by row order.
TEST_F(CtxFixture, StatusNoticeFollowsItsPrecedence) {
    struct Case {
        std::vector<UploadState> row_states;
        bool paused;
        bool signed_in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{UploadState::Account}, true, true, "Uploads paused"},
        {{UploadState::Trouble, UploadState::Offline},
         false,
         true,
         "No internet — your uploads wait and continue by themselves"},
        {{UploadState::Offline, UploadState::Account, UploadState::Trouble},
         false,
         true,
         "Sign in again to finish an upload"},
        {{UploadState::Uploading, UploadState::Trouble},
         false,
         false,
         "quorvella.app is having trouble — your uploads wait"},
        {{UploadState::Uploading, UploadState::Done},
         false,
         true,
         "Waiting for your next Zoom recording"},
        {{}, false, false, "Sign in to upload your Zoom recordings"},
    };
    for (const auto& c : cases) {
        State state;
        if (c.signed_in) {
            state.session = some_session();
        }
        // A new context for each case keeps rows of the previous case from deciding this one.
        make(state);
        // Sets the flag alone and leaves `state.paused` as it was, so the notice has to follow the
        // flag.
        ctx->paused_flag->store(c.paused);
        int n = 0;
        for (const UploadState state : c.row_states) {
            // The counter gives every row its own key; with one shared key a later row would
            // overwrite the earlier one and the ranking would go untested.
            set_upload_row(*ctx, "key" + std::to_string(n++), "t", state, 0, "");
        }
        status_notice(*ctx);
        // The same text must reach both the stored status line and the shell's item, since one
        // could be updated without the other.
        EXPECT_EQ(ctx->ui.lock()->status_line, c.expected);
        EXPECT_EQ(shell.item_texts["status"], c.expected);
    }
}

// Updating an existing row keeps `at` from its first appearance but clears `eta_s` and `next_try`,
// which would be stale after a change of state. `upload_row_flag` gives 0 for a key that has no
// row and otherwise the number last passed in, here 41.
TEST_F(CtxFixture, UploadRowKeepsItsFirstTimeAndDropsEta) {
    ManualClock clock;
    ScopedClock installed(clock);
    EXPECT_EQ(upload_row_flag(*ctx, "k"), 0);
    set_upload_row(*ctx, "k", "Class", UploadState::Uploading, 40, "");
    const std::uint64_t first = unix_now_secs();
    {
        // The inner scope releases the lock before `set_upload_row` works on the same rows.
        auto ui = ctx->ui.lock();
        ui->uploads["k"].eta_s = 12;
        ui->uploads["k"].next_try = 99;
    }
    // Moves time on so that a row stamped afresh would differ from `first`; with a still clock the
    // check on `at` would prove nothing.
    clock.advance(10'000);
    set_upload_row(*ctx, "k", "Class", UploadState::Offline, 41, "No internet");
    const UploadRow row = ctx->ui.lock()->uploads.at("k");
    EXPECT_EQ(row.at, first);
    EXPECT_EQ(row.state, UploadState::Offline);
    EXPECT_FALSE(row.eta_s);
    EXPECT_FALSE(row.next_try);
    EXPECT_EQ(upload_row_flag(*ctx, "k"), 41);
}

// One valid file among three kinds of refusal: a folder with a video extension, a file with
// another extension, and a path that was never created. The upper-case `.MOV` shows that the
// extension is matched without regard to case.
TEST_F(CtxFixture, QueuePathsTakesOnlyExistingVideoFiles) {
    const auto a = dir / "a.MOV";
    testing::write_file(a, "x");
    std::filesystem::create_directory(dir / "b.mp4");
    testing::write_file(dir / "c.txt", "x");
    const auto d = dir / "d.m4v";

    // The result counts newly queued files, so refused paths lower it without stopping the rest of
    // the list.
    EXPECT_EQ(queue_paths(*ctx, {a, dir / "b.mp4", dir / "c.txt", d}), 1u);

    const auto lines = testing::log_texts(dir.path());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "queued by hand: " + a.string());
    EXPECT_EQ(lines[1], "not a video, ignored: " + (dir / "b.mp4").string());
    EXPECT_EQ(lines[2], "not a video, ignored: " + (dir / "c.txt").string());
    EXPECT_EQ(lines[3], "not a video, ignored: " + d.string());

    // A queued file has to show up in three places: a Waiting row keyed by its full path, the
    // `manual` list in the state, and the in-memory queue.
    const UploadRow row = ctx->ui.lock()->uploads.at(a.string());
    EXPECT_EQ(row.title, "a.MOV");
    EXPECT_EQ(row.state, UploadState::Waiting);
    EXPECT_EQ(row.note, "Queued");
    EXPECT_EQ(ctx->state.lock()->manual, std::vector<std::string>{a.string()});
    EXPECT_EQ(*ctx->manual_queue.lock(), std::vector<std::filesystem::path>{a});
    // Saved on the way.
    EXPECT_NE(testing::read_file(dir / "state.json").find(a.string()), std::string::npos);
}

TEST_F(CtxFixture, QueuePathsSkipsDoneAndAlreadyQueuedFiles) {
    const auto a = dir / "a.mp4";
    const auto b = dir / "b.mp4";
    testing::write_file(a, "x");
    testing::write_file(b, "x");
    // `done` is keyed by the path string, so this entry alone marks the file as finished.
    ctx->state.lock()->done[a.string()] = Done{"a", std::nullopt, 1, "lesson queued"};

    EXPECT_EQ(queue_paths(*ctx, {a}), 0u);
    EXPECT_TRUE(testing::log_texts(dir.path()).empty());

    // The same file spelt twice, in one call and in the next.
    const std::filesystem::path b_again = dir.path().string() + "//b.mp4";
    // The two spellings differ as strings but name one file, so it is counted once. The next call
    // returns 0 because the file is still in the queue.
    EXPECT_EQ(queue_paths(*ctx, {b, b_again}), 1u);
    EXPECT_EQ(queue_paths(*ctx, {b}), 0u);
    EXPECT_EQ(ctx->manual_queue.lock()->size(), 1u);
}

TEST_F(CtxFixture, LogLinesCannotBeForgedByFileNames) {
    // The name holds a real newline followed by a number and a word, which written raw would look
    // like a second log entry.
    const auto odd = dir / "class\n1797635458 paused.txt";
    testing::write_file(odd, "x");
    queue_paths(*ctx, {odd});
    const auto lines = testing::log_texts(dir.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "not a video, ignored: " + dir.path().string() + "/class\\n1797635458 paused.txt");
}

TEST_F(CtxFixture, LogFileIsPrivateAndNeverWrittenThroughALink) {
    log(*ctx, "first");
    struct stat info {};
    ASSERT_EQ(stat((dir.path() / "quorvella.log").c_str(), &info), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the mode has to
    // be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const auto outside = dir / "outside.txt";
    testing::write_file(outside, "untouched");
    // The log is removed and its name now leads to another file. The next write must leave that
    // file's content alone.
    std::filesystem::remove(dir.path() / "quorvella.log");
    std::filesystem::create_symlink(outside, dir.path() / "quorvella.log");
    log(*ctx, "second");
    EXPECT_EQ(testing::read_file(outside), "untouched");
}

TEST_F(CtxFixture, LogEscapesEveryCharacterThatBreaksOrReordersALine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a\u2028b", "a\\u2028b"},                   // line separator
        {"a\u2029b", "a\\u2029b"},                   // paragraph separator
        {"a\u0085b", "a\\u0085b"},                   // next line (C1)
        {"a\u0080\u009fb", "a\\u0080\\u009fb"},      // C1 bounds
        {"\u202eevil\u202c", "\\u202eevil\\u202c"},  // right-to-left override, pop
        {"\u202a\u2066\u2069", "\\u202a\\u2066\\u2069"},
        {"a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f"},
        {"bad \xff\xc3 byte", "bad \\xff\\xc3 byte"},
        {"caf\u00e9 \u2030 \u00a0 \u200f", "caf\u00e9 \u2030 \u00a0 \u200f"},  // text stays
    };
    for (const auto& c : cases) {
        log(*ctx, c.text);
    }
    const std::string file = testing::read_file(dir.path() / "quorvella.log");
    // Looks at the raw file too, so the result does not depend on how `log_texts` splits lines.
    EXPECT_EQ(file.find("\u2028"), std::string::npos);
    EXPECT_EQ(file.find("\u0085"), std::string::npos);
    const auto lines = testing::log_texts(dir.path());
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].shown) << "case " << i;
    }
}

// Lines longer than this stay whole when several writers append at once.
std::string numbered_line(int writer, int n) {
    // Writer and number make each text unique, which lets the test below tell a lost line from a
    // repeated one.
    return "writer " + std::to_string(writer) + " line " + std::to_string(n) + " " +
           std::string(200, 'x');
}

// Fills the log to just under its limit, lets eight threads push it over together, then accounts
// for every line across the old and the new file.
TEST_F(CtxFixture, LogMovesAsideOnceAtItsLimitWithoutLosingOrSplittingALine) {
    const auto file = dir.path() / "quorvella.log";
    const auto old = dir.path() / "quorvella.log.1";
    // A stale old file behind a link: replaced, never written through.
    const auto outside = dir / "outside.txt";
    testing::write_file(outside, "untouched");
    std::filesystem::create_symlink(outside, old);
    {
        std::string filler;
        // Stops at most one filler line beyond 20'000 bytes short of the limit. With about 230
        // bytes a line, some 87 of the 800 lines fit before the move and the other 713, roughly
        // 164'000 bytes, go to the new file. The limit must stay above that, or a second move
        // would replace the filled file.
        for (int i = 0; filler.size() < kLogRotateBytes - 20'000; ++i) {
            filler += "1700000000 filler " + std::to_string(i) + "\n";
        }
        testing::write_file(file, filler);
        // Replaces the mode with exactly 0600 whatever the umask gave, because the moved file is
        // checked for that mode below.
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    constexpr int kWriters = 8;
    constexpr int kLines = 100;  // 8 x 100 x ~230 bytes: well past the limit
    {
        // The standard-error copy of every line would only fill the test's output.
        const int saved = ::dup(2);
        // Descriptor 2 belongs to the whole process, so it is redirected before the threads start
        // and put back only after they are joined.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // `w` is captured by value because the loop goes on changing it while the threads run.
            writers.emplace_back([this, w] {
                for (int n = 0; n < kLines; ++n) {
                    log(*ctx, numbered_line(w, n));
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
        ::dup2(saved, 2);
        ::close(saved);
        ::close(null);
    }

    EXPECT_EQ(testing::read_file(outside), "untouched");
    // The link itself must be gone, with a regular file in its place; the unchanged `outside` file
    // alone would not show that.
    ASSERT_FALSE(std::filesystem::is_symlink(old));
    const std::string before = testing::read_file(old);
    const std::string after = testing::read_file(file);
    // Moved once: the old file is the filled one, and the new one never reached the limit.
    EXPECT_TRUE(before.starts_with("1700000000 filler 0\n"));
    // The old file may be filled to exactly the limit, while the new one has to stay strictly
    // below it.
    EXPECT_LE(before.size(), kLogRotateBytes);
    EXPECT_LT(after.size(), kLogRotateBytes);
    for (const auto& path : {file, old}) {
        struct stat info {};
        // `lstat` looks at the name itself, so a link left in place would not pass on the mode of
        // its target.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }

    std::map<std::string, int> seen;
    for (const std::string* part : {&before, &after}) {
        std::istringstream in(*part);
        for (std::string line; std::getline(in, line);) {
            // The first blank separates the time stamp from the text. A line cut in two would have
            // no blank here or yield an unknown text that raises the number of entries in `seen`.
            const auto blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            const std::string text = line.substr(blank + 1);
            if (!text.starts_with("filler ")) {
                ++seen[text];
            }
        }
    }
    // Checked before the loop because `seen[...]` inserts an entry for a missing text. The size
    // rules out strangers and losses; the counts of 1 rule out repeats.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
    for (int w = 0; w < kWriters; ++w) {
        for (int n = 0; n < kLines; ++n) {
            EXPECT_EQ(seen[numbered_line(w, n)], 1) << w << " " << n;
        }
    }
    EXPECT_FALSE(after.empty());
}

TEST_F(CtxFixture, AFailingSaveIsTheStatusLineUntilASaveSucceeds) {
    const std::string failing = "Can't save Quorvella's state — check the disk";
    const std::string offline = "No internet — your uploads wait and continue by themselves";
    set_upload_row(*ctx, "key", "t", UploadState::Offline, 0, "");
    status_notice(*ctx);
    EXPECT_EQ(shell.item_texts["status"], offline);

    // A temporary file that cannot be replaced makes every save fail.
    std::filesystem::create_directories(dir.path() / "state.json.tmp" / "in-the-way");
    // No call to `status_notice` follows, so the failed save has to refresh the status line by
    // itself.
    ctx->state.lock().save();
    EXPECT_TRUE(ctx->state.save_failing());
    EXPECT_EQ(shell.item_texts["status"], failing);
    // Ranked above every other notice, paused included.
    flip_pause(*ctx);
    EXPECT_EQ(shell.item_texts["status"], failing);
    EXPECT_EQ(ctx->ui.lock()->status_line, failing);

    std::filesystem::remove_all(dir.path() / "state.json.tmp");
    // With the obstacle gone, this flip saves again and clears the failure. It also resumes
    // uploads, which is why the offline notice returns and not the paused one.
    flip_pause(*ctx);
    EXPECT_FALSE(ctx->state.save_failing());
    EXPECT_EQ(shell.item_texts["status"], offline);
    const auto lines = testing::log_texts(dir.path());
    // Saving fails more than once above, yet the log holds one entry: a run of failures is
    // reported at its start and not repeated.
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.starts_with("state: can't save ("); }),
              1);
}

TEST_F(CtxFixture, FlipPauseKeepsFlagAndStateTogether) {
    flip_pause(*ctx);
    EXPECT_TRUE(ctx->paused_flag->load());
    EXPECT_TRUE(ctx->state.lock()->paused);
    EXPECT_EQ(ctx->ui.lock()->status_line, "Uploads paused");
    flip_pause(*ctx);
    EXPECT_FALSE(ctx->paused_flag->load());
    EXPECT_FALSE(ctx->state.lock()->paused);
    // Compared before the threads start, as their flips are logged too.
    EXPECT_EQ(testing::log_texts(dir.path()), (std::vector<std::string>{"paused", "resumed"}));

    std::vector<std::thread> flippers;
    for (int t = 0; t < 4; ++t) {
        // Flips from several threads must change the flag and the saved value as one step. If two
        // flips could interleave between the two, they might end up disagreeing.
        flippers.emplace_back([this] {
            for (int i = 0; i < 25; ++i)
                flip_pause(*ctx);
        });
    }
    for (auto& t : flippers)
        t.join();
    EXPECT_EQ(ctx->paused_flag->load(), ctx->state.lock()->paused);
    // 4 threads x 25 flips = 100, so uploads end up running again; a single lost flip would leave
    // them paused.
    EXPECT_FALSE(ctx->paused_flag->load());  // an even number of flips
}

TEST_F(CtxFixture, EffectiveWatchDirPrefersOverrideThenChoiceThenZoom) {
    ScopedEnv home("HOME", "/home/teacher");
    EXPECT_EQ(effective_watch_dir(*ctx), "/home/teacher/Documents/Zoom");
    ctx->state.lock()->watch_dir = "/media/rec";
    EXPECT_EQ(effective_watch_dir(*ctx), "/media/rec");
    // The second argument is the override. It is returned as given, although the fresh state has
    // no chosen folder and would otherwise lead to the Zoom folder.
    make({}, std::string());
    EXPECT_EQ(effective_watch_dir(*ctx), "");
}

// `/home/teacher2` begins with the same text as the home folder but is a different component, so
// it is not shortened. The invalid byte 0xFF is shown as U+FFFD, which is EF BF BD in UTF-8.
TEST(DisplayPath, ShortensTheHomeFolderByComponents) {
    ScopedEnv home("HOME", "/home/teacher");
    EXPECT_EQ(display_path("/home/teacher"), "~");
    EXPECT_EQ(display_path("/home/teacher/Documents/Zoom"), "~/Documents/Zoom");
    EXPECT_EQ(display_path("/Volumes/Disk/Zoom"), "/Volumes/Disk/Zoom");
    EXPECT_EQ(display_path("/home/teacher2/Zoom"), "/home/teacher2/Zoom");
    EXPECT_EQ(display_path(std::string("/home/teacher/\xff.mp4")), "~/\xEF\xBF\xBD.mp4");
}

// HOME when set and not empty, else the user database: the data folder, the
// launcher and the Zoom folder all follow it.
TEST(HomeFolder, HomeWhenSetAndNotEmptyElseTheUserDatabase) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // Copied at once, because `getpwuid` returns storage that a later call may overwrite.
    const std::filesystem::path database = user->pw_dir;
    // `XDG_DATA_HOME` takes precedence over HOME for the data folder, as the end of the test
    // shows, so it has to be unset while HOME is varied.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    for (const std::optional<std::string>& home :
         {std::optional<std::string>("/home/teacher"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        ScopedEnv env("HOME", home);
        const std::filesystem::path expected =
            home && !home->empty() ? std::filesystem::path(*home) : database;
        const std::string shown = home ? "\"" + *home + "\"" : "unset";
        EXPECT_EQ(home_dir(), expected) << shown;
        EXPECT_EQ(user_data_home(), expected / ".local" / "share") << shown;
        const auto data = default_data_dir();
        ASSERT_TRUE(data) << shown;
        EXPECT_EQ(*data, expected / ".local" / "share" / "com.quorvella.desktop") << shown;
        EXPECT_EQ(user_launcher(), expected / ".local" / "bin" / "quorvella") << shown;
        EXPECT_EQ(default_zoom_folder(), expected / "Documents" / "Zoom") << shown;
    }
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(user_data_home(), std::filesystem::path("/data/home"));
}

// 9 is the fallback, returned for an unset variable and for text that is not a number as a whole:
// blanks, a minus sign, hex or a lone plus. A leading plus with digits is accepted. The largest
// 64-bit value passes, and one more falls back instead of wrapping to 0.
TEST(EnvU64, AcceptsOnlyPlainUnsignedDecimals) {
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {std::nullopt, 9}, {"", 9},     {"+", 9},
        {"-", 9},          {"-5", 9},   {" 7", 9},
        {"7 ", 9},         {"0x10", 9}, {"18446744073709551616", 9},
        {"+7", 7},         {"0", 0},    {"18446744073709551615", 18446744073709551615ull},
        {"\xff", 9},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("QUORVELLA_TEST_NUMBER", value);
        EXPECT_EQ(env_u64("QUORVELLA_TEST_NUMBER", 9), expected) << value.value_or("<unset>");
    }
}

// The limit counts characters, not bytes, and includes the ellipsis: 35 characters cut to 34 keep
// 33 and add "…". Each "é" takes two bytes, yet a limit of 2 still leaves one whole.
TEST(TruncateChars, CutsToExactlyNCharacters) {
    const std::string t34(34, 'a');
    EXPECT_EQ(truncate_chars(t34, 34), t34);
    EXPECT_EQ(truncate_chars(t34 + "b", 34), std::string(33, 'a') + "…");
    EXPECT_EQ(truncate_chars("ééé", 2), "é…");
    EXPECT_EQ(truncate_chars("ab", 1), "…");
}

// Names come back sorted, with hidden files and other types left out and audio such as `.m4a`
// included. When the first path is a file or does not exist, the second argument is returned
// alone.
TEST(SortedMediaFiles, ListsTheFolderOrFallsBackToTheFile) {
    TempDir dir;
    testing::write_file(dir / "b.mp4", "x");
    testing::write_file(dir / "a.m4a", "x");
    testing::write_file(dir / ".hidden.mp4", "x");
    testing::write_file(dir / "notes.txt", "x");
    EXPECT_EQ(sorted_media_files(dir.path(), dir / "b.mp4"),
              (std::vector<std::filesystem::path>{dir / "a.m4a", dir / "b.mp4"}));
    EXPECT_EQ(sorted_media_files(dir / "b.mp4", dir / "b.mp4"),
              std::vector<std::filesystem::path>{dir / "b.mp4"});
    EXPECT_EQ(sorted_media_files(dir / "missing", dir / "b.mp4"),
              std::vector<std::filesystem::path>{dir / "b.mp4"});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Works byte by byte, so "é" becomes two escapes. Dots normally stay, but a text that is exactly
// "." or ".." is encoded because it would act as a step in a path; "..." has no such meaning and
// is kept.
TEST(PercentEncode, KeepsOnlyUnreservedBytesAndNeverMakesAPathStep) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc-1.2_~", "abc-1.2_~"}, {"a/b c", "a%2Fb%20c"}, {"é", "%C3%A9"},
        {"..", "%2E%2E"},           {".", "%2E"},           {"...", "..."},
        {"?#&=", "%3F%23%26%3D"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percent_encode(text), encoded) << text;
    }
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Ab9"), "content-type: ab9");
    // 0xC9 is an upper-case letter in Latin-1, so lowering that depends on the locale could alter
    // it, and inside UTF-8 text such a change would damage a character.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC9"), "\xC3\x89t\xC9");  // other bytes kept as they are
}

// A folder contains itself, and `/a/bc` is not inside `/a/b` although the text matches. A trailing
// slash gives a path an empty last component, which must not count as a step. A relative path is
// never inside an absolute folder, not even one whose names look alike.
TEST(LiesIn, ComparesWholeStepsAndIgnoresATrailingSlashOnTheFolder) {
    struct Case {
        std::filesystem::path path;
        std::filesystem::path folder;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/a/b/c", "/a/b", true},    {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b/", true},
        {"/a/b", "/a/b/", true},     {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
        {"/x/b/c", "/a/b", false},   {"a/b", "/a", false},     {"/a/b", "/", true},
        {"/a/b/../c", "/a/b", true},  // lexical: resolve ".." first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lies_in(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    }
}

}  // namespace
}  // namespace qv

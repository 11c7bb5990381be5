// The log never stops the program and never breaks its lines: not when
// another process holds its lock, not when something else sits at its path,
// not when it cannot move aside, not when the disk fills in mid-line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "fakes/processes.h"
#include "fakes/test_support.h"

namespace qv {
namespace {

using testing::in_child;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The standard-error copy of many lines would only fill the test's output.
class QuietStderr {
  public:
    QuietStderr() : saved_(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

  private:
    int saved_;
};

std::vector<std::string> file_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string text_of(const std::string& line) {
    const auto blank = line.find(' ');
    return blank == std::string::npos ? "" : line.substr(blank + 1);
}

// A process of its own that holds the lock on `file` until it is killed.
pid_t hold_lock(const std::filesystem::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        const char answer = held ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = 'n';
    const bool told = ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!told || answer != 'y') {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void end_child(pid_t child) {
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// Ends the holder when first called.
std::function<void()> release_once(pid_t holder) {
    EXPECT_GT(holder, 0);
    auto ended = std::make_shared<bool>(false);
    return [holder, ended] {
        if (!*ended) {
            end_child(holder);
            *ended = true;
        }
    };
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

constexpr std::uintmax_t kSmallLimit = 4096;

TEST(Log, ReturnsWhateverHoldsItsLockOrSitsAtItsPath) {
    const std::filesystem::path log_name = "quorvella.log";
    // A line written into a FIFO whose reader has gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        // Puts the obstacle in place; answers what ends it (a stuck call
        // must be let go, so an unmended build fails instead of hanging).
        std::function<std::function<void()>(const std::filesystem::path& dir)> obstacle;
        bool line_in_file;
        bool moved_aside;
    };
    const std::vector<Case> cases = {
        {"another process holds the lock",
         [&](const std::filesystem::path& dir) -> std::function<void()> {
             write_file(dir / log_name, "1700000000 before\n");
             return release_once(hold_lock(dir / log_name));
         },
         true, false},
        {"the lock is held and the file is past its limit: no move aside without it",
         [&](const std::filesystem::path& dir) -> std::function<void()> {
             write_file(dir / log_name, std::string(kSmallLimit, 'x') + "\n");
             return release_once(hold_lock(dir / log_name));
         },
         true, false},
        {"a FIFO at the log's path",
         [&](const std::filesystem::path& dir) -> std::function<void()> {
             const auto fifo = dir / log_name;
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             // A reader lets a blocked open through; the line then goes into
             // the pipe and is dropped with it.
             auto reader = std::make_shared<Fd>();
             return [fifo, reader] {
                 if (reader->fd < 0) {
                     reader->fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                 }
             };
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::function<void()> release = c.obstacle(dir.path());

        std::packaged_task<void()> call(
            [&] { write_log(dir.path(), "past the obstacle", kSmallLimit); });
        std::future<void> done = call.get_future();
        std::thread writer(std::move(call));
        const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        release();  // lets a stuck call go
        writer.join();

        EXPECT_TRUE(returned) << "write_log waited for the obstacle";
        if (c.line_in_file) {
            const auto lines = file_lines(dir / log_name);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(text_of(lines.back()), "past the obstacle");
        } else {
            struct stat info {};
            ASSERT_EQ(::lstat((dir / log_name).c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        }
        EXPECT_EQ(std::filesystem::exists(dir.path() / "quorvella.log.1"), c.moved_aside);
    }
}

TEST(Log, NeverGrowsPastTwiceItsLimitWhenItCannotMoveAside) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> block_the_move;
        bool as_nobody;
    };
    const std::vector<Case> cases = {
        {"a folder at quorvella.log.1",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directory(dir / "quorvella.log.1");
             write_file(dir / "quorvella.log.1" / "kept", "x");
         },
         false},
        {"a read-only data folder",
         [](const std::filesystem::path& dir) {
             write_file(dir / "quorvella.log", "1700000000 first\n");
             if (::geteuid() == 0) {
                 (void)::chown(dir.c_str(), 65534, 65534);
                 (void)::chown((dir / "quorvella.log").c_str(), 65534, 65534);
             }
             ::chmod(dir.c_str(), 0500);
         },
         true},
    };
    constexpr int kLines = 300;  // about 100 bytes each: seven times the limit
    auto text = [](int n) { return "line " + std::to_string(n) + " " + std::string(80, 'y'); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "quorvella.log";
        c.block_the_move(dir.path());
        const int status = in_child(c.as_nobody, [&] {
            for (int n = 0; n < kLines; ++n) {
                write_log(dir.path(), text(n), kSmallLimit);
                struct stat info {};
                if (::stat(file.c_str(), &info) != 0) {
                    return 1;
                }
                if (static_cast<std::uintmax_t>(info.st_size) > 2 * kSmallLimit) {
                    return 2;
                }
            }
            return 0;
        });
        ::chmod(dir.path().c_str(), 0700);
        EXPECT_EQ(status, 0) << "1: no log file; 2: past twice the limit";

        const std::string whole = read_file(file);
        EXPECT_LE(whole.size(), 2 * kSmallLimit);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(whole.back(), '\n');
        const auto lines = file_lines(file);
        EXPECT_EQ(text_of(lines.back()), text(kLines - 1));
        for (const auto& line : lines) {
            EXPECT_FALSE(text_of(line).empty()) << line;
        }
    }
}

TEST(Log, AShortWriteNeverLeavesAHalfLineForTheNextToJoin) {
    struct Case {
        const char* name;
        bool lock_held_elsewhere;  // the short write cannot be taken back
    };
    const std::vector<Case> cases = {
        {"the lock held: the half line is taken back", false},
        {"no lock: the half line stays a line of its own", true},
    };
    const std::string long_text = "long " + std::string(200, 'z');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "quorvella.log";
        const std::string before = "1700000000 before\n";
        write_file(file, before);
        const pid_t holder = c.lock_held_elsewhere ? hold_lock(file) : 0;
        ASSERT_GE(holder, 0);
        const int status = in_child(false, [&] {
            // The disk fills 30 bytes into the long line: write() comes back
            // short, then with EFBIG instead of the signal.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit full{before.size() + 30, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &full) != 0) {
                return 1;
            }
            write_log(dir.path(), long_text, kSmallLimit);
            rlimit room{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &room) != 0) {
                return 1;
            }
            write_log(dir.path(), "after", kSmallLimit);
            return 0;
        });
        end_child(holder);
        ASSERT_EQ(status, 0);

        const std::string whole = read_file(file);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(whole.back(), '\n');
        const auto lines = file_lines(file);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front() + "\n", before);
        EXPECT_EQ(text_of(lines.back()), "after") << whole;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            // Only a piece of the long line may stand between them, alone.
            EXPECT_TRUE(lines[i].find("after") == std::string::npos) << lines[i];
            EXPECT_LT(lines[i].size(), long_text.size()) << lines[i];
        }
        if (!c.lock_held_elsewhere) {
            EXPECT_EQ(lines.size(), 2u) << whole;
        }
    }
}

}  // namespace
}  // namespace qv

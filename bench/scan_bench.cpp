// The watch-folder scan at scale: one .mp4 in each of N meeting folders, all
// older than the folder's `since`, none done or half of them done.
//
//   scan_bench [rounds] [folders...]     default 7 rounds of 1000 10000 50000
//
// Peers, every one in each round, in an order rotated by one per round:
//   fresh    scan_zoom_recordings, every folder listed and every file read
//   memory   RecordingsMemory, warm, not watching: unchanged folders are
//            not listed again, every folder and file is still looked at
//   scanner  the scanner's whole pass (the state lock per folder, the rows)
//   scanner½ the same with half of the recordings done
//   stat     the scanner's whole pass not watching (every folder looked at)
// The process clock moves on by the scan interval before each round, so the
// watched peers make their share of the once-a-minute look at every folder.
// For each it prints the CPU time of one scan (user + system of the thread),
// min and median, per folder, and what one scan every 10 s costs in % of a
// core; then the ratios fresh ÷ each other peer taken per round,
// and each size's time per folder against the smallest size (1.0 is linear).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "context/ctx.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "watcher/scanner.h"
#include "zoom/recordings.h"
#include "zoom/upload_key.h"

namespace fs = std::filesystem;

namespace {

constexpr double kIntervalMs = 10'000;  // the default scan interval

// The thread's own clock: user and system time in nanoseconds (the split
// getrusage gives moves in scheduler ticks, too coarse for a quiet scan).
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// N folders named as Zoom names them, each with one small .mp4 a day old.
fs::path make_fixture(const fs::path& root, std::size_t folders) {
    const fs::path watch = root / ("Zoom-" + std::to_string(folders));
    fs::create_directories(watch);
    const std::int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             86'400;
    for (std::size_t i = 0; i < folders; ++i) {
        const fs::path folder = watch / ("2024-05-01 10." + std::to_string(i % 60) + ".00 Lesson " +
                                         std::to_string(i) + " 8" + std::to_string(100000000 + i));
        fs::create_directory(folder);
        const fs::path file = folder / "video1234567890.mp4";
        std::ofstream(file, std::ios::binary) << "not really a movie";
        const timespec times[2] = {{old, 0}, {old, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    return watch;
}

struct Peer {
    std::string name;
    std::size_t folders;
    std::function<void()> scan;
};

struct Figures {
    std::vector<double> ms;
};

double min_of(std::vector<double> v) {
    return *std::min_element(v.begin(), v.end());
}
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<std::size_t> sizes;
    if (argc > 1) {
        rounds = std::max(1, std::atoi(argv[1]));
    }
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    }
    if (sizes.empty()) {
        sizes = {1000, 10000, 50000};
    }

    qv::testing::ManualClock clock(false, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const qv::testing::ScopedClock use_clock(clock);
    qv::testing::TempDir tree;
    qv::testing::FakeShell shell;
    std::vector<std::unique_ptr<qv::RecordingsMemory>> memories;
    std::vector<std::shared_ptr<qv::Ctx>> contexts;
    std::vector<std::unique_ptr<qv::Scanner>> scanners;
    std::vector<Peer> peers;
    std::vector<fs::path> watches;
    for (const std::size_t n : sizes) {
        std::fprintf(stderr, "making %zu folders…\n", n);
        watches.push_back(make_fixture(tree.path(), n));
    }
    // Listings are reused only once the folders' times are older than the
    // file system's granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    for (std::size_t s = 0; s < sizes.size(); ++s) {
        const std::size_t n = sizes[s];
        const fs::path watch = watches[s];
        peers.push_back({"fresh", n, [watch] { (void)qv::scan_zoom_recordings(watch); }});
        auto& memory = memories.emplace_back(std::make_unique<qv::RecordingsMemory>(
            std::nullopt, qv::RecordingsMemory::Watching{.watch = false}));
        peers.push_back({"memory", n, [watch, m = memory.get()] { (void)m->scan(watch); }});
        for (const int kind : {0, 1, 2}) {
            const bool half_done = kind == 1;
            qv::State state;
            state.since[qv::path_text(watch)] =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
            if (half_done) {
                std::size_t i = 0;
                for (const auto& entry : fs::directory_iterator(watch)) {
                    if (i++ % 2 == 0) {
                        state.done[qv::upload_key(entry.path())] =
                            qv::Done{"Lesson", std::nullopt, 1714550400, "lesson queued"};
                    }
                }
            }
            const fs::path data =
                tree.path() / ("data-" + std::to_string(n) + "-" + std::to_string(kind));
            fs::create_directories(data);
            auto ctx = std::make_shared<qv::Ctx>(shell, data, qv::path_text(watch), "status",
                                                 std::move(state));
            contexts.push_back(ctx);
            qv::ScannerHooks hooks;
            hooks.pipeline = [](const std::shared_ptr<qv::Ctx>&, const qv::Candidate&,
                                const std::string&, bool, const qv::RetryTablePtr&,
                                const qv::RefusalsPtr&) {};
            hooks.start_task = [](std::string, std::function<void()>) {};
            hooks.folder_watching.watch = kind != 2;
            auto& scanner =
                scanners.emplace_back(std::make_unique<qv::Scanner>(ctx, std::move(hooks)));
            peers.push_back({kind == 2   ? "stat"
                             : half_done ? "scanner½"
                                         : "scanner",
                             n, [sc = scanner.get()] { sc->scan(); }});
        }
    }
    for (Peer& peer : peers) {
        peer.scan();  // warm: the first pass lists everything
    }

    std::vector<Figures> figures(peers.size());
    for (int round = 0; round < rounds; ++round) {
        clock.advance(static_cast<std::uint64_t>(kIntervalMs));
        for (std::size_t k = 0; k < peers.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % peers.size();
            const double start = thread_cpu_ms();
            peers[i].scan();
            figures[i].ms.push_back(thread_cpu_ms() - start);
        }
    }

    std::printf("%-9s %8s %10s %10s %12s %14s\n", "peer", "folders", "min ms", "median ms",
                "µs/folder", "% core @10s");
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const double med = median_of(figures[i].ms);
        std::printf("%-9s %8zu %10.2f %10.2f %12.3f %14.4f\n", peers[i].name.c_str(),
                    peers[i].folders, min_of(figures[i].ms), med,
                    med * 1000 / static_cast<double>(peers[i].folders), med / kIntervalMs * 100);
    }
    // Ratios within each round, then their min and median.
    const auto index_of = [&](const std::string& name, std::size_t n) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (peers[i].name == name && peers[i].folders == n) {
                return i;
            }
        }
        return peers.size();
    };
    std::printf("\nratios per round (min / median)\n");
    for (const std::size_t n : sizes) {
        const std::size_t fresh = index_of("fresh", n);
        for (const char* other : {"memory", "scanner", "scanner½", "stat"}) {
            const std::size_t o = index_of(other, n);
            std::vector<double> ratio;
            for (int r = 0; r < rounds; ++r) {
                ratio.push_back(figures[fresh].ms[r] / std::max(figures[o].ms[r], 1e-6));
            }
            std::printf("  %6zu folders: fresh ÷ %-9s %8.2f / %8.2f\n", n, other, min_of(ratio),
                        median_of(ratio));
        }
    }
    std::printf("\ntime per folder against %zu folders (1.0 = linear; median)\n", sizes.front());
    for (const char* name : {"fresh", "memory", "scanner", "scanner½", "stat"}) {
        const std::size_t base = index_of(name, sizes.front());
        const double base_per = median_of(figures[base].ms) / static_cast<double>(sizes.front());
        std::printf("  %-9s", name);
        for (const std::size_t n : sizes) {
            const std::size_t i = index_of(name, n);
            std::printf("  %zu: %.2f", n,
                        median_of(figures[i].ms) / static_cast<double>(n) / base_per);
        }
        std::printf("\n");
    }
    return 0;
}

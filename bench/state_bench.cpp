// state.json at scale: serialising, parsing, saving and loading a State with
// many finished recordings, and the peak memory of loading a large file.
//
//   state_bench [repetitions] [entries...]   times, default 7 runs of 10000 and 100000
//   state_bench --peak MIB                   peak memory of load_state on a file of MIB
//
// Every case runs in each repetition, in an order rotated by one per
// repetition; the table gives min and median per case, and the ratio of each
// size to the smallest one (linear growth reads as the ratio of the sizes).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/state.h"

namespace fs = std::filesystem;
using qv::State;

namespace {

// Keys differ by their number, so done ends up with exactly as many entries as asked for, which
// the load case relies on. The quotes in each key give the serialiser something to escape. Every
// tenth entry also adds a since folder: 25 entries give three, for 0, 10 and 20.
State make_state(std::size_t entries) {
    State state;
    state.watch_dir = "/home/teacher/Documents/Zoom";
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        const std::string key =
            "/home/teacher/Documents/Zoom/2024-05-01 10.00.00 Lesson " + n + " \"Algebra\"";
        state.done[key] = qv::Done{"Algebra, lesson " + n, "rec-" + n + "-8c1e4f2a-77b0-4a1e",
                                   1714550400 + i, "lesson queued"};
        if (i % 10 == 0) {
            state.since["/home/teacher/Zoom " + n] = 1714550400 + i;
        }
    }
    return state;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quorvella-state-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer itself, so pattern holds the real folder name
    // afterwards and is what gets returned.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

struct Case {
    std::string name;
    std::size_t entries;
    std::function<void()> run;
    std::vector<double> ms;
};

// Builds the states, texts and saved files for all sizes before any clock starts, then times the
// cases. The lambdas refer to these local maps, so they may run only inside this function; n is
// copied because the loop variable ends with its iteration.
int run_times(int repetitions, const std::vector<std::size_t>& sizes) {
    const fs::path dir = make_temp_dir();
    std::map<std::size_t, State> states;
    std::map<std::size_t, std::string> texts;
    std::map<std::size_t, fs::path> folders;
    for (std::size_t n : sizes) {
        states[n] = make_state(n);
        texts[n] = qv::serialize_state(states[n]);
        folders[n] = dir / std::to_string(n);
        fs::create_directories(folders[n]);
        // The load case reads the file written here, so it does not depend on a save case having
        // run first.
        if (!qv::save_state(folders[n], states[n])) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
    }
    std::vector<Case> cases;
    for (std::size_t n : sizes) {
        // Comparing the length with the text made during setup uses the result and stops the run
        // if the output size ever changes.
        cases.push_back({"serialize", n, [&, n] {
                             if (qv::serialize_state(states[n]).size() != texts[n].size()) {
                                 std::abort();
                             }
                         }});
        cases.push_back({"parse", n, [&, n] {
                             if (!qv::parse_state(texts[n])) {
                                 std::abort();
                             }
                         }});
        cases.push_back({"save (fsync)", n, [&, n] {
                             if (!qv::save_state(folders[n], states[n])) {
                                 std::abort();
                             }
                         }});
        cases.push_back({"load", n, [&, n] {
                             if (qv::load_state(folders[n]).done.size() != n) {
                                 std::abort();
                             }
                         }});
    }
    for (int rep = 0; rep < repetitions; ++rep) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // With two sizes there are eight cases: repetition 0 runs 0 to 7, repetition 1 runs 1
            // to 7 and then 0, so no case always follows the same pause or start.
            Case& c = cases[(i + rep) % cases.size()];
            const auto start = std::chrono::steady_clock::now();
            c.run();
            c.ms.push_back(ms_since(start));
        }
    }
    std::printf("%-14s %9s %10s %10s %10s %12s\n", "case", "entries", "bytes", "min ms",
                "median ms", "x smallest");
    std::map<std::string, double> smallest;
    for (Case& c : cases) {
        std::sort(c.ms.begin(), c.ms.end());
        // The upper middle for an even count: seven runs take index 3, eight take index 4. main
        // passes at least one repetition, so the list is not empty.
        const double median = c.ms[c.ms.size() / 2];
        // Cases keep the order of the sizes, so the baseline is the first size given; list sizes
        // in ascending order for the column to match its heading.
        if (!smallest.contains(c.name)) {
            smallest[c.name] = median;
        }
        std::printf("%-14s %9zu %10zu %10.2f %10.2f %12.2f\n", c.name.c_str(), c.entries,
                    texts[c.entries].size(), c.ms.front(), median, median / smallest[c.name]);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// The field must include its colon, as the number is parsed right behind it; atol skips the blanks
// and stops before the unit. Returns -1 when no line starts with the field.
long rss_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return -1;
}

// In a fresh process, so the peak is that of the load alone.
int load_peak_child(const fs::path& dir) {
    const long before = rss_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const State state = qv::load_state(dir);
    const double ms = ms_since(start);
    const long peak = rss_kib("VmHWM:");
    const auto bytes = fs::file_size(dir / "state.json");
    // Both readings are in KiB, so dividing by 1024 gives MiB and multiplying gives bytes. A
    // growth of 20480 KiB on a file of 10485760 bytes prints 2.00 x the file.
    std::printf(
        "file %.1f MiB, %zu entries read in %.0f ms; peak %.1f MiB over a start of "
        "%.1f MiB: %.2f x the file\n",
        bytes / 1048576.0, state.done.size(), ms, (peak - before) / 1024.0, before / 1024.0,
        (peak - before) * 1024.0 / static_cast<double>(bytes));
    return state.done.empty() ? 1 : 0;
}

int run_peak(const char* self, double mib) {
    const fs::path dir = make_temp_dir();
    // Entries grow longer with their numbers: sized from a first guess.
    std::size_t entries = 100000;
    // The second round measures the average again at the count the first one found. At 250 bytes
    // per entry, 100 MiB would need 419430 entries.
    for (int round = 0; round < 2; ++round) {
        const double per_entry =
            static_cast<double>(qv::serialize_state(make_state(entries)).size()) / entries;
        entries = static_cast<std::size_t>(mib * 1048576.0 / per_entry);
    }
    if (!qv::save_state(dir, make_state(entries))) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // exec gives the child a new address space, so the memory used here to build the entries
        // does not count in its peak. If exec fails, _exit leaves without flushing the copied
        // stdio buffers.
        execl(self, self, "--load-peak", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // A child ended by a signal, for example when memory runs out, counts as a failure with 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load-peak") {
        return load_peak_child(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "--peak") {
        // The link names the running program itself, so the child starts whatever argv[0] or the
        // current folder is.
        return run_peak("/proc/self/exe", std::atof(argv[2]));
    }
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {10000, 100000};
    }
    // atoi gives 0 for text that is not a number, which becomes one repetition here.
    return run_times(std::max(repetitions, 1), sizes);
}

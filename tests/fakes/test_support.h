// Small helpers for tests: a temporary folder, environment variables set for
// one test, the lines of a log file, and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/wake.h"

namespace qv::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable until the end of scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The texts of the log lines (without their time stamps).
inline std::vector<std::string> log_texts(const std::filesystem::path& data_dir) {
    std::vector<std::string> texts;
    std::istringstream in(read_file(data_dir / "quorvella.log"));
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        texts.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return texts;
}

inline constexpr std::int64_t kManualClockWallMs = 1'700'000'000'000;

// A clock that moves only when told. With auto_advance, a sleep moves the
// clock by its whole duration at once (unless the wake signal is stored).
class ManualClock final : public Clock {
  public:
    explicit ManualClock(bool auto_advance = true, std::int64_t wall_ms = kManualClockWallMs)
        : auto_advance_(auto_advance), wall_(wall_ms) {}

    std::uint64_t mono_ms() override { return mono_.load(); }
    std::int64_t wall_ms() override { return wall_.load(); }

    bool sleep_ms(std::uint64_t ms, WakeSignal* wake) override {
        if (wake != nullptr && wake->take()) {
            return true;
        }
        if (auto_advance_) {
            advance(ms);
            return false;
        }
        const std::uint64_t until = mono_.load() + ms;
        while (mono_.load() < until) {
            if (wake != nullptr && wake->take()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void advance(std::uint64_t ms) {
        mono_ += ms;
        wall_ += static_cast<std::int64_t>(ms);
    }
    void set_wall_ms(std::int64_t ms) { wall_ = ms; }

  private:
    bool auto_advance_;
    std::atomic<std::uint64_t> mono_{1'000'000};
    std::atomic<std::int64_t> wall_;
};

// Installs a clock for one test.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock) { install_clock(&clock); }
    ~ScopedClock() { install_clock(nullptr); }
};

// Runs a transfer on a thread of its own and moves the clock on by step_ms
// every few milliseconds until it returns, so that its time limits pass
// without the test waiting for them; gives what the transfer gave.
template <typename Transfer>
auto drive_with_clock(ManualClock& clock, std::uint64_t step_ms, Transfer transfer) {
    std::optional<decltype(transfer())> result;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        result.emplace(transfer());
        finished = true;
    });
    while (!finished) {
        clock.advance(step_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    return std::move(*result);
}

}  // namespace qv::testing

// The application a core test runs against: a temporary folder, a recording
// shell, a context wired and registered the way setup does it and, when the
// test asks for one, a clock it moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "context/ctx.h"
#include "fakes/fake_shell.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"

namespace qv::testing {

struct CtxSetting {
    // The data folder's name in the temporary folder; empty: the temporary
    // folder itself.
    std::string data_folder;
    // Installs `clock` for the whole test; without it the real clock runs.
    bool manual_clock = false;
    bool auto_advance = true;
    std::int64_t wall_ms = kManualClockWallMs;
};

template <typename AppShell>
struct BasicCtxTest : ::testing::Test {
    explicit BasicCtxTest(CtxSetting setting = {})
        : clock(setting.auto_advance, setting.wall_ms),
          data(setting.data_folder.empty() ? dir.path() : dir / setting.data_folder) {
        if (setting.manual_clock) {
            installed.emplace(clock);
        }
        std::filesystem::create_directories(data);
        shell.videos_folder = dir / "Videos";
    }

    // Declared first so that it is taken away last, after the context.
    ManualClock clock;
    std::optional<ScopedClock> installed;
    TempDir dir;
    std::filesystem::path data;
    AppShell shell;
    std::shared_ptr<Ctx> ctx;

    // The tray's status item, then the context over the data folder,
    // registered with the shell; again for a fresh context.
    void make(State state = {}, std::optional<std::string> watch_override = std::nullopt) {
        shell.create_persistent_item({shell::MenuEntry::Kind::Persistent, "status", "Starting…"});
        ctx = make_wired_ctx(shell, data, std::move(watch_override), "status", std::move(state));
        shell.manage(ctx);
    }

    // A folder in the temporary folder, made.
    std::filesystem::path folder(const std::string& name) {
        const std::filesystem::path path = dir / name;
        std::filesystem::create_directories(path);
        return path;
    }
};

using CtxTest = BasicCtxTest<FakeShell>;

}  // namespace qv::testing

/*
 * Runs Store against a real folder and judges it by what parse_state finds in state.json
 * afterwards. The tests change the state through the handle from lock(), call save() on that
 * handle, and look at the disk after the handle is gone. They cover racing savers, what a save
 * captures, and the failing flag with its observer.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_support.h"

namespace qv {
namespace {

using testing::TempDir;

// state.json as a reader finds it now; nothing while it is missing.
std::optional<State> on_disk(const TempDir& dir) {
    const auto text = testing::read_file(dir / "state.json");
    auto parsed = parse_state(text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed).value();
}

bool has(const State& state, const std::string& entry) {
    return std::find(state.notified.begin(), state.notified.end(), entry) != state.notified.end();
}

TEST(Store, RacingSavesLeaveTheNewestTextOnDiskAndEachSaverFindsItsOwnThere) {
    TempDir dir;
    Store store(dir.path(), State{});
    constexpr int kThreads = 6;
    constexpr int kSaves = 40;
    std::atomic<int> missing{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        savers.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                const std::string entry = std::to_string(t) + "-" + std::to_string(i);
                {
                    // The inner block ends the handle's life before the disk is read, so the other
                    // threads can save in the meantime.
                    auto state = store.lock();
                    state->notified.push_back(entry);
                    state.save();
                }
                // Gone on only once this text, or a newer one, is there.
                const auto disk = on_disk(dir);
                if (!disk || !has(*disk, entry)) {
                    ++missing;
                }
            }
        });
    }
    for (std::thread& saver : savers) {
        saver.join();
    }
    EXPECT_EQ(missing.load(), 0);
    const auto disk = on_disk(dir);
    ASSERT_TRUE(disk);
    // The entries run from "0-0" to "5-39" and are all different. With each one found on disk by
    // its saver, 6 * 40 = 240 in the end means that none was lost or doubled.
    EXPECT_EQ(disk->notified.size(), static_cast<std::size_t>(kThreads * kSaves));
    EXPECT_EQ(*disk, *store.lock());
    EXPECT_FALSE(store.save_failing());
}

TEST(Store, TheTextIsTheStateAtTheSaveAndFlushWritesNothingTwice) {
    TempDir dir;
    Store store(dir.path(), State{});
    {
        auto state = store.lock();
        state->paused = true;
        state.save();
        state->onboarded = true;  // changed after the save: not in its text
    }
    auto disk = on_disk(dir);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->paused);
    EXPECT_FALSE(disk->onboarded);
    // With the file removed, any further write would be visible as a new file.
    std::filesystem::remove(dir / "state.json");
    store.flush();  // nothing waits: the text already written is not written again
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(Store, AFailedSaveIsRememberedUntilOneSucceeds) {
    TempDir dir;
    Store store(dir.path(), State{});
    int heard = 0;
    store.on_failing_changed([&] {
        ++heard;
        (void)store.lock();  // the observer may take the lock again
    });
    // A folder that is not empty under the temporary file's name makes the save fail; removing it
    // lets the next one succeed.
    std::filesystem::create_directories(dir / "state.json.tmp" / "in-the-way");
    store.lock().save();
    EXPECT_TRUE(store.save_failing());
    // One call for the change to failing; the recovery below brings the count to two.
    EXPECT_EQ(heard, 1);
    std::filesystem::remove_all(dir / "state.json.tmp");
    store.lock().save();
    EXPECT_FALSE(store.save_failing());
    EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace qv

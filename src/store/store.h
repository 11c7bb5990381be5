// The persisted state behind its lock, with the one way to save it. A failed
// save is logged the first time of a run and remembered until a save
// succeeds, so callers need not check each save themselves; an observer
// hears each change of that, once the lock is released.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/guarded.h"
#include "store/state.h"

namespace qv {

class Store {
  public:
    // The state under its lock; `save` writes it while the lock is held.
    class Locked {
      public:
        explicit Locked(Store& store);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        State& operator*() { return **held_; }
        State* operator->() { return &**held_; }
        // Writes state.json; false when the save failed (already reported).
        bool save();

      private:
        Store& store_;
        std::optional<Guarded<State>::Locked> held_;
        bool failing_changed_ = false;
        int exceptions_;
    };

    Store(std::filesystem::path data_dir, State loaded);

    Locked lock() { return Locked(*this); }

    // True from a failed save until the next one succeeds.
    bool save_failing() const { return failing_.load(); }

    // Called, without the lock, after a save that changed save_failing().
    // Set once at setup, before any other thread uses the store.
    void on_failing_changed(std::function<void()> observer) { observer_ = std::move(observer); }

  private:
    bool save_locked(const State& state);

    const std::filesystem::path data_dir_;
    Guarded<State> state_;
    std::atomic<bool> failing_{false};
    std::atomic<bool> reported_{false};
    std::function<void()> observer_;
};

}  // namespace qv

// The persisted state behind its lock, with the one way to save it. A failed
// save is logged the first time of a run and remembered until a save
// succeeds, so callers need not check each save themselves.
#pragma once

#include <atomic>
#include <filesystem>

#include "base/guarded.h"
#include "store/state.h"

namespace qv {

class Store {
  public:
    // The state under its lock; `save` writes it while the lock is held.
    class Locked {
      public:
        explicit Locked(Store& store) : store_(store), held_(store.state_.lock()) {}
        State& operator*() { return *held_; }
        State* operator->() { return &*held_; }
        // Writes state.json; false when the save failed (already reported).
        bool save() { return store_.save_locked(*held_); }

      private:
        Store& store_;
        Guarded<State>::Locked held_;
    };

    Store(std::filesystem::path data_dir, State loaded);

    Locked lock() { return Locked(*this); }

    // True from a failed save until the next one succeeds.
    bool save_failing() const { return failing_.load(); }

  private:
    bool save_locked(const State& state);

    const std::filesystem::path data_dir_;
    Guarded<State> state_;
    std::atomic<bool> failing_{false};
    std::atomic<bool> reported_{false};
};

}  // namespace qv

// The persisted state behind its lock, with the one way to save it. The text
// of a save is made under the lock and written once the lock is released, so
// nobody waits for the disk to read the state. A failed save is logged the
// first time of a run and remembered until a save succeeds, so callers need
// not check each save themselves; an observer hears each change of that,
// once the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "store/state.h"

namespace qv {

class Store {
  public:
    // The state under its lock.
    class Locked {
      public:
        explicit Locked(Store& store);
        // Releases the lock, then writes what `save` made unless a newer
        // text is already there, before the holder goes on.
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        State& operator*() { return **held_; }
        State* operator->() { return &**held_; }
        // Makes the text of the state as it is now; state.json gets it (or
        // a newer one) when this holder lets go of the lock.
        void save();

      private:
        Store& store_;
        std::optional<Guarded<State>::Locked> held_;
        std::uint64_t saved_ = 0;  // the number of the text made, 0 for none
        int exceptions_;
    };

    Store(std::filesystem::path data_dir, State loaded);

    Locked lock() { return Locked(*this); }

    // True from a failed save until the next one succeeds.
    bool save_failing() const { return failing_.load(); }

    // Called, without the lock, after a save that changed save_failing().
    // Set once at setup, before any other thread uses the store.
    void on_failing_changed(std::function<void()> observer) { observer_ = std::move(observer); }

    // Waits for a write under way and writes a text still waiting: before
    // the process ends, nothing saved is left unwritten.
    void flush();

  private:
    // Makes sure text `number` or a newer one has been written; true when
    // that changed save_failing().
    bool write_through(std::uint64_t number);

    const std::filesystem::path data_dir_;
    Guarded<State> state_;
    std::uint64_t made_ = 0;  // texts made so far; under the state lock

    // The newest text made and not yet taken by a writer.
    std::mutex pending_mutex_;
    std::string pending_text_;
    std::uint64_t pending_ = 0;

    // One writer at a time owns state.json.tmp.
    std::mutex write_mutex_;
    std::uint64_t written_ = 0;  // the newest text a writer has taken

    std::atomic<bool> failing_{false};
    std::atomic<bool> reported_{false};
    std::function<void()> observer_;
};

}  // namespace qv

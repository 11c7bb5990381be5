#include "store/store.h"

#include <exception>

#include "base/log.h"

namespace qv {

Store::Store(std::filesystem::path data_dir, State loaded)
    : data_dir_(std::move(data_dir)), state_(std::move(loaded)) {}

Store::Locked::Locked(Store& store) : store_(store), exceptions_(std::uncaught_exceptions()) {
    held_.emplace(store.state_);
}

Store::Locked::~Locked() {
    const bool unwinding = std::uncaught_exceptions() > exceptions_;
    held_.reset();
    // The observer may take the lock again (the status line reads the
    // session), so it runs only now; never while a failure unwinds.
    if (failing_changed_ && !unwinding && store_.observer_) {
        store_.observer_();
    }
}

bool Store::Locked::save() {
    const bool was_failing = store_.failing_.load();
    const bool saved = store_.save_locked(**held_);
    failing_changed_ = failing_changed_ || saved == was_failing;
    return saved;
}

bool Store::save_locked(const State& state) {
    Result<void> saved = save_state(data_dir_, state);
    if (saved) {
        failing_.store(false);
        return true;
    }
    failing_.store(true);
    if (!reported_.exchange(true)) {
        write_log(data_dir_, "state: can't save (" + saved.error() + ")");
    }
    return false;
}

}  // namespace qv

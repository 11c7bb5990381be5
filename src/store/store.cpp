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
    bool failing_changed = false;
    if (saved_ != 0) {
        try {
            failing_changed = store_.write_through(saved_);
        } catch (const std::exception&) {
            // Out of memory while writing: the text stays waiting for the
            // next save or the flush at exit.
        }
    }
    // The observer may take the lock again (the status line reads the
    // session), so it runs only now; never while a failure unwinds.
    if (failing_changed && !unwinding && store_.observer_) {
        store_.observer_();
    }
}

void Store::Locked::save() {
    std::string text = serialize_state(**held_);
    // Numbered under the state lock, so a higher number is a newer state.
    saved_ = ++store_.made_;
    const std::lock_guard pending(store_.pending_mutex_);
    store_.pending_text_ = std::move(text);
    store_.pending_ = saved_;
}

bool Store::write_through(std::uint64_t number) {
    const std::lock_guard writer(write_mutex_);
    if (written_ >= number) {
        return false;  // another writer took this text or a newer one
    }
    std::string text;
    {
        const std::lock_guard pending(pending_mutex_);
        // The waiting text is always the newest made, so never older than ours.
        text = std::move(pending_text_);
        written_ = pending_;
    }
    const bool was_failing = failing_.load();
    const Result<void> saved = save_state_text(data_dir_, text);
    failing_.store(!saved);
    if (!saved && !reported_.exchange(true)) {
        write_log(data_dir_, "state: can't save (" + saved.error() + ")");
    }
    return was_failing == static_cast<bool>(saved);
}

void Store::flush() {
    std::uint64_t newest = 0;
    {
        const std::lock_guard pending(pending_mutex_);
        newest = pending_;
    }
    if (newest != 0) {
        (void)write_through(newest);
    }
}

}  // namespace qv

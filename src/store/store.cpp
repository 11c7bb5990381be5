#include "store/store.h"

#include "base/log.h"

namespace qv {

Store::Store(std::filesystem::path data_dir, State loaded)
    : data_dir_(std::move(data_dir)), state_(std::move(loaded)) {}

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

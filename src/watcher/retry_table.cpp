/*
 * Tells whether a key's next try still lies ahead on the monotonic clock; a missing entry, or one
 * due exactly now, counts as due.
 */
#include "watcher/retry_table.h"

#include "base/clock.h"

namespace qv {

std::string offline_key(const std::string& key) {
    return "off:" + key;
}

bool retry_not_due(RetryTable& table, const std::string& key) {
    const std::uint64_t now = process_clock().mono_ms();
    auto entries = table.lock();
    const auto entry = entries->find(key);
    return entry != entries->end() && now < entry->second.next_try_ms;
}

}  // namespace qv

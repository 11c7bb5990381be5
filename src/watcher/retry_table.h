// When each recording may be tried again, and how often it failed offline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/guarded.h"

namespace qv {

struct RetryEntry {
    std::uint32_t attempts = 0;
    std::uint64_t next_try_ms = 0;  // monotonic, process_clock().mono_ms()

    bool operator==(const RetryEntry&) const = default;
};

// Keyed by upload key, and by offline_key(upload key) for the count of
// consecutive offline failures (whose next_try_ms is not read).
using RetryTable = Guarded<std::map<std::string, RetryEntry>>;
using RetryTablePtr = std::shared_ptr<RetryTable>;

// "off:{key}".
std::string offline_key(const std::string& key);

// True while the key has an entry whose next try lies in the future.
bool retry_not_due(RetryTable& table, const std::string& key);

}  // namespace qv

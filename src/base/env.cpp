/*
 * Reads environment variables through env_text, so an unset variable and one that is not UTF-8
 * look alike: false for a flag, the fallback for a number.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/text.h"

namespace qv {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) {
        return std::nullopt;
    }
    return std::string(raw);
}

bool env_flag(const char* name) {
    const auto value = env_text(name);
    return value && *value == "1";
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const auto value = env_text(name);
    return value ? parse_u64(*value).value_or(fallback) : fallback;
}

}  // namespace qv

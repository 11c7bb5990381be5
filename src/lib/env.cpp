/*
 * Reads environment variables as text, flag or number; a variable that is unset or not valid UTF-8
 * counts as absent.
 */
#include "lib/env.h"

#include <cstdlib>

#include "lib/text.h"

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
    if (!value) {
        return fallback;
    }
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return fallback;
    }
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return fallback;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the result cannot wrap: a number above UINT64_MAX gives
        // the fallback, as do an empty text, a lone "+" and a non-digit.
        if (result > (UINT64_MAX - d) / 10) {
            return fallback;
        }
        result = result * 10 + d;
    }
    return result;
}

}  // namespace qv

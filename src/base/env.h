// Configuration from QUORVELLA_* environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); otherwise nothing.
std::optional<std::string> env_text(const char* name);

// Whether the variable is exactly "1".
bool env_flag(const char* name);

// The variable as an unsigned 64-bit number: an optional "+" and decimal
// digits only, fitting 64 bits; anything else gives the default.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

}  // namespace qv

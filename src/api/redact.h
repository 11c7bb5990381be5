// Texts that reach the log without the secrets they might carry.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The text with every double-quoted part shown as "…". Reader errors quote
// the value they refused, and in a session answer that value may be a token.
std::string without_quoted_values(std::string_view text);

}  // namespace qv

#pragma once

#include <string>
#include <string_view>

namespace qv {

// Standard Base64 (RFC 4648 alphabet), padded with "=".
std::string base64_encode(std::string_view bytes);

}  // namespace qv

// The debug forms of optional values in the pipeline's log lines:
// Some(3.5), Some(3.0), Some("rec-1"), None.
#pragma once

#include <optional>
#include <string>

namespace qv {

// A number always with a decimal point (or an exponent: 1e20, 1.5e-7).
std::string debug_number(std::optional<double> value);

// The text in straight double quotes; a quote or backslash in it gets a
// backslash, a tab, line feed or carriage return is written \t, \n, \r.
std::string debug_text(const std::optional<std::string>& value);

}  // namespace qv

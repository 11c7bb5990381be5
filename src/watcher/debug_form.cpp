/*
 * Writes optional numbers and texts for log lines, with number_text choosing between plain and
 * exponent notation and rewriting what std::to_chars gives into a shorter exponent style.
 */
#include "watcher/debug_form.h"

#include <charconv>
#include <cmath>

namespace qv {
namespace {

std::string number_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const double size = std::fabs(value);
    // Sizes from 1e-4 up to but not including 1e16 are written plainly, and so is zero, which the
    // range alone would send to the exponent form. Such texts also fit the 64-byte buffer.
    const bool plain = size == 0 || (size >= 1e-4 && size < 1e16);
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (plain) {
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
        return text;
    }
    // "1.5e-07" and "1e+20" are written "1.5e-7" and "1e20".
    const auto e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (negative || exponent.starts_with('+')) {
        exponent.erase(0, 1);
    }
    // Drops leading zeros but keeps at least one digit: "07" becomes "7", and "00" would become
    // "0" because npos is capped at the last position.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string debug_number(std::optional<double> value) {
    return value ? "Some(" + number_text(*value) + ")" : "None";
}

std::string debug_text(const std::optional<std::string>& value) {
    if (!value) {
        return "None";
    }
    std::string out = "Some(\"";
    for (const char c : *value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other bytes pass unchanged, so UTF-8 text stays readable.
                out += c;
        }
    }
    return out + "\")";
}

}  // namespace qv

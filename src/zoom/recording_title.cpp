/*
 * Cuts a folder name down to its title by narrowing one view over it: white space off both ends,
 * then the date prefix, then a trailing number of 9 to 11 digits, then white space again. The
 * views point into the string from last_component(), which therefore has to live until the result
 * is copied out.
 */
#include "zoom/recording_title.h"

#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace qv {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence led by `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

char32_t decode(std::string_view s, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(s[at]);
    // The shift leaves only the lead byte's own bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E3 80 80 gives 3, then 0xC0, then U+3000.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    return c;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(s[begin]));
        if (!is_white_space(decode(s, begin, n))) {
            break;
        }
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a whole
        // character is tested and cut.
        while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        if (!is_white_space(decode(s, lead, end - lead))) {
            break;
        }
        end = lead;
    }
    return s.substr(begin, end - begin);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// "YYYY-MM-DD HH.MM.SS " at the start, as Zoom names its folders.
bool has_date_prefix(std::string_view t) {
    // A 0 stands for any digit, other characters for themselves. The text must have at least these
    // 20 characters, which the caller checks.
    static constexpr std::string_view kShape = "0000-00-00 00.00.00 ";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0' ? !is_digit(t[i]) : t[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// The last ordinary component ("a/b/" and "a/b/." give "b"); empty when the
// path ends in ".." or is a root.
std::string last_component(const std::filesystem::path& path) {
    std::filesystem::path last;
    // Iterating "a/b/" ends with an empty part, which is passed over like ".".
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            last = part;
        }
    }
    return last == ".." ? std::string() : path_text(last);
}

}  // namespace

std::string recording_title(const std::filesystem::path& folder) {
    const std::string name = last_component(folder);
    std::string_view t = trim_white_space(name);
    if (t.size() > 20 && has_date_prefix(t)) {
        // Only a number follows the date, so there is no topic: "2024-03-05 09.30.00 987654321"
        // becomes "Zoom recording 2024-03-05".
        if (all_digits(t.substr(20))) {
            return "Zoom recording " + std::string(t.substr(0, 10));
        }
        t = t.substr(20);
    }
    if (const auto blank = t.rfind(' '); blank != std::string_view::npos) {
        const std::string_view number = t.substr(blank + 1);
        // The length tells a meeting number from a number in the title: "Algebra 2 987654321"
        // loses its last word, "Algebra 2" keeps it.
        if (number.size() >= 9 && number.size() <= 11 && all_digits(number)) {
            t = t.substr(0, blank);
        }
    }
    t = trim_white_space(t);
    // Nothing may be left, as when two blanks stand between the date and a 9-digit number; the
    // full name is shown then.
    return t.empty() ? name : std::string(t);
}

}  // namespace qv

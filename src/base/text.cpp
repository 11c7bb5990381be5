/*
 * Checks, repairs, shortens, escapes and parses byte strings without using the locale. The UTF-8
 * functions walk the text with utf8_sequence, which gives the length of the next valid character
 * or the number of bad bytes to step over, so each pass moves forward. The percent and number
 * helpers work on single bytes and keep no state between calls.
 */
#include "base/text.h"

#include <cstdint>

namespace qv {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not
// one; on 0, `bad` is the length of the maximal invalid prefix to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    // The caller must pass at least one byte; the loops below do so by testing i < size first.
    const auto b0 = static_cast<unsigned char>(s[0]);
    bad = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; stray
    // continuation bytes and 0xF5 upwards end in the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // After 0xE0 a second byte below 0xA0 would spell a character that fits in two bytes.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        // After 0xF4 a second byte above 0x8F would pass U+10FFFF, the last code point.
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // Example: E2 82 41 needs two continuation bytes; 82 fits, 41 does not, so bad is 2 and the 41
    // is read afresh as "A".
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the first continuation byte has a narrowed range; later ones take all of 80 to BF.
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // One replacement stands for the whole bad prefix, not for each of its bytes.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    if (n == 0) {
        n = 1;
    }
    // Byte offset of each character start, counting as we go.
    std::size_t chars = 0;
    // With n = 3 and "abcd", cut becomes 2 when "c" starts, four characters are counted, and the
    // result is "ab…". A text of exactly n characters also sets cut but is returned whole below.
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so the others mark its start and a cut
        // never splits a valid sequence.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n - 1) {
                cut = i;
            }
            ++chars;
        }
    }
    if (chars <= n) {
        return std::string(text);
    }
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string escape_controls(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text.substr(i), bad);
        if (n == 0) {
            // A stray byte: a reader's decoder could take it with what follows.
            for (std::size_t k = 0; k < bad; ++k) {
                // The unsigned cast keeps b >> 4 within 0 to 15; a negative char would index
                // outside the digits.
                const auto b = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
            i += bad;
            continue;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (n == 1) {
            if (b >= 0x20 && b != 0x7F) {
                out += text[i];
            } else if (b == '\n') {
                out += "\\n";
            } else if (b == '\r') {
                out += "\\r";
            } else if (b == '\t') {
                out += "\\t";
            } else {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
            i += 1;
            continue;
        }
        std::uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // C1 controls, line and paragraph separators, and the bidirectional
        // embeddings, overrides and isolates: each can end a line or reorder
        // what a reader sees.
        const bool control = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                             (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (control) {
            out += "\\u";
            // Four digits are enough, since the highest code point escaped here is 0x2069.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hex[(cp >> shift) & 0xF];
            }
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + d cannot wrap. With value 1844674407370955161,
        // d = 5 gives exactly the maximum and passes, while d = 6 is refused.
        if (value > (UINT64_MAX - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // "." and ".." would still be path steps after encoding: a URL parser
    // would fold "/jobs/../share" into "/share".
    if (text == "." || text == "..") {
        return text == "." ? "%2E" : "%2E%2E";
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            // Works byte by byte, so a character outside ASCII becomes several escapes: "é" turns
            // into "%C3%A9".
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%" or "%2" at the end is copied as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the decoded byte is not looked at again, so "%2541"
                // becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace qv

// Small text helpers shared by every area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text unchanged when it has at most n characters (Unicode scalar
// values), else its first n - 1 characters and "…". n is at least 1.
std::string truncate_chars(std::string_view text, std::size_t n);

// Control characters written as escapes ("\n", "\x1b", "\u2028"), so that
// a text from outside cannot start a new log line or hide what follows: C0,
// DEL, C1, the line and paragraph separators, the bidirectional controls, and
// bytes that are not UTF-8.
std::string escape_controls(std::string_view text);

// An ASCII letter or digit, whatever the locale.
constexpr bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text with ASCII letters lower-cased and every other byte kept, whatever
// the locale: for header names, schemes, hosts and file extensions.
std::string ascii_lower(std::string_view text);

// An optional "+" and decimal digits that fit 64 bits; nothing for any
// other text (blanks, signs, an empty text).
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The text percent-encoded for one URL path segment or query value: every
// byte but ASCII letters, digits and "-._~" becomes %XX, and the dots of a
// whole "." or ".." too, so the text never becomes a path step.
std::string percent_encode(std::string_view text);

// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);

// "%XX" sequences turned into their bytes; a "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace qv

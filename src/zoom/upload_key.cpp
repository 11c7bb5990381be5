/*
 * Writes a path as valid UTF-8 text and reads it back. upload_key copies good sequences and
 * escapes the remaining bytes through append_escaped; path_of_key undoes this with hex_value. Both
 * rely on the same five-byte form, U+FFFD in its three bytes and then two hex digits, so a change
 * to one must be matched in the other.
 */
#include "zoom/upload_key.h"

#include "base/text.h"

namespace qv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

// The length a UTF-8 sequence with this first byte would have; 0 for a byte
// that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

void append_escaped(std::string& key, unsigned char byte) {
    key += kReplacement;
    key += kHex[byte >> 4];
    key += kHex[byte & 0xF];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string upload_key(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // The search for U+FFFD matters: a path holding that character and then "ff" would otherwise
    // read back as the single byte 0xFF.
    if (is_valid_utf8(bytes) && bytes.find(kReplacement) == std::string::npos) {
        return bytes;
    }
    std::string key;
    key.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(bytes[i]));
        const std::string_view sequence = std::string_view(bytes).substr(i, n);
        // Only the first byte is escaped and the scan resumes at the next, so "a", 0xFF, "b"
        // becomes "a", U+FFFD, "ffb".
        if (n == 0 || sequence.size() < n || !is_valid_utf8(sequence)) {
            append_escaped(key, static_cast<unsigned char>(bytes[i]));
            ++i;
        } else if (sequence == kReplacement) {
            for (const char byte : sequence) {
                append_escaped(key, static_cast<unsigned char>(byte));
            }
            i += n;
        } else {
            key += sequence;
            i += n;
        }
    }
    return key;
}

std::filesystem::path path_of_key(std::string_view key) {
    std::string bytes;
    bytes.reserve(key.size());
    std::size_t i = 0;
    while (i < key.size()) {
        // Both digits must lie inside the key; a U+FFFD without two lower-case digits after it is
        // copied as it stands.
        if (key.substr(i, kReplacement.size()) == kReplacement && i + 4 < key.size()) {
            const int high = hex_value(key[i + 3]);
            const int low = hex_value(key[i + 4]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 5;
                continue;
            }
        }
        bytes += key[i];
        ++i;
    }
    return bytes;
}

}  // namespace qv

/*
 * Turns a lesson title into a file name and finds a path for it that is not in use. A title is
 * made valid UTF-8, split into characters, cleaned and trimmed, then shortened by characters and
 * after that by bytes. Working on whole characters keeps a cut from splitting a UTF-8 sequence.
 * The search for a free path only looks and reserves nothing, so a caller must still expect the
 * name to be taken before it is used.
 */
#include "lessons/download_names.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace qv {
namespace {

// One UTF-8 sequence at `at`: its scalar value and length. The text is valid
// UTF-8 (made so by the caller).
std::pair<std::uint32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The lead byte tells the length, and each following byte adds six bits: C3 A9 gives (3 << 6)
    // | 0x29 = 0xE9, "é".
    if (lead < 0xE0) {
        return {((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
    }
    if (lead < 0xF0) {
        return {((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
    }
    return {((lead & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                (byte(3) & 0x3Fu),
            4};
}

// The White_Space property of Unicode.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

struct Char {
    std::uint32_t value;
    // A view into the text that was split, which must outlive the Char.
    std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> chars;
    for (std::size_t at = 0; at < text.size();) {
        const auto [value, length] = code_point(text, at);
        chars.push_back({value, text.substr(at, length)});
        at += length;
    }
    return chars;
}

// The first characters and "…", in at most `max_bytes` bytes.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    static constexpr std::string_view ellipsis = "\u2026";
    std::string cut;
    for (const Char& c : chars_of(text)) {
        // Room for the three bytes of "…" is kept at every step. With a limit of 200 and
        // three-byte characters, 65 fit: 195 bytes, 198 with the ellipsis.
        if (cut.size() + c.bytes.size() + ellipsis.size() > max_bytes) {
            break;
        }
        cut += c.bytes;
    }
    return cut + std::string(ellipsis);
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an entry. An error reads
    // as no entry.
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string download_file_name(std::string_view title) {
    const std::string valid = lossy_utf8(title);
    std::vector<Char> chars = chars_of(valid);
    static constexpr std::string_view dash = "-";
    static constexpr std::string_view replaced = "\"*/:<>?\\|";
    for (Char& c : chars) {
        // The range test must come before the cast: U+013A narrowed to a char would be 0x3A, a
        // colon.
        if (c.value < 0x80 && replaced.find(static_cast<char>(c.value)) != std::string_view::npos) {
            c = {'-', dash};
        }
    }
    const auto trim = [&chars](auto&& drop) {
        const auto first = std::find_if_not(chars.begin(), chars.end(), drop);
        chars.erase(chars.begin(), first);
        while (!chars.empty() && drop(chars.back())) {
            chars.pop_back();
        }
    };
    // Trimming comes before control characters are replaced, because a tab is both: "\tIntro\tA"
    // becomes "Intro-A", with no dash in front.
    trim([](const Char& c) { return is_white_space(c.value); });
    trim([](const Char& c) { return c.value == '.'; });
    std::string name;
    for (const Char& c : chars) {
        name += is_control(c.value) ? dash : c.bytes;
    }
    if (name.empty()) {
        return "lesson";
    }
    return cut_to_bytes(truncate_chars(name, DOWNLOAD_NAME_CHARS), DOWNLOAD_NAME_BYTES);
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name, const std::string& ext,
                                         const std::vector<std::filesystem::path>& taken) {
    const auto free = [&taken](const std::filesystem::path& candidate) {
        return !entry_exists(candidate) &&
               std::find(taken.begin(), taken.end(), candidate) == taken.end();
    };
    std::filesystem::path candidate = folder / (name + ext);
    // With "Intro.mp4" on disk and "Intro (2).mp4" in `taken`, the result is "Intro (3).mp4".
    for (std::uint64_t n = 2; !free(candidate); ++n) {
        candidate = folder / (name + " (" + std::to_string(n) + ")" + ext);
    }
    return candidate;
}

}  // namespace qv

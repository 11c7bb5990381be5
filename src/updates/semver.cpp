/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text from the right, first
 * the build part, then the pre-release, until the three core numbers are left, and checks each
 * piece before it is accepted. compare_semver leans on those checks: as numeric identifiers have
 * no leading zeros, it can order them by length and text without converting them.
 */
#include "updates/semver.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace qv {
namespace {

// isalnum is undefined for negative values, which a plain char above 127 may be, hence the cast.
bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes "0" and "10" but neither "", "01" nor "+1".
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    return parse_u64(s);
}

// Keeps empty parts: "1..2" gives "1", "", "2", and an empty text gives one empty part, which is
// how "1.2.3-" gets refused later. The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        // Without a further dot the count is huge, and substr cuts it down to the rest of the
        // text.
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// With numeric_rule "rc.01" is refused, while "0a" passes because it is not a number. Build parts
// go without the rule, so "001" is fine there.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
    for (const auto id : ids) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) {
            return false;
        }
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string SemVer::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        out += (i == 0 ? "-" : ".") + pre[i];
    }
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The plus sign goes first because a build part may hold dashes: in "1.2.3+a-b" there is no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(split_dots(build), false)) {
            return std::nullopt;
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.2.3-a-b" has the single identifier "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        const auto ids = split_dots(text.substr(dash + 1));
        if (!valid_identifiers(ids, true)) {
            return std::nullopt;
        }
        for (const auto id : ids) {
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) {
        return std::nullopt;
    }
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (const int c = cmp(a.major, b.major))
        return c;
    if (const int c = cmp(a.minor, b.minor))
        return c;
    if (const int c = cmp(a.patch, b.patch))
        return c;
    // A release is newer than any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) {
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        int c = 0;
        if (xn && yn) {
            // The longer number is the larger one, so "10" beats "9", and numbers too long for 64
            // bits still compare correctly.
            c = x.size() != y.size() ? cmp(x.size(), y.size()) : x.compare(y);
        } else if (xn != yn) {
            c = xn ? -1 : 1;  // numeric identifiers sort first
        } else {
            c = x.compare(y);
        }
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // When the shared identifiers are equal the longer list is newer: rc.1 comes after rc.
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qv

/*
 * Turns link text into a LinkUrl and back into text, and refuses bad input by returning nothing.
 * parse_absolute_url trims the input, then cuts pieces off one shrinking view in a fixed order:
 * scheme, fragment, query, authority, path. The scheme decides how the rest is read, since the
 * special schemes take a backslash as a slash, need a host (file excepted) and may have a default
 * port to drop. Fields are stored in their final encoded form, so text() and text_for_log() only
 * join them.
 */
#include "lessons/link_url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace qv {

namespace {

// The comparison is exact, so the scheme must be lowered before the call.
bool is_special(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    // An empty optional is unequal to any number, so a port given with such a scheme is kept by
    // the caller's comparison.
    return std::nullopt;
}

// The percent-encode sets of the standard, each a superset of the one before.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
    // Holds for each set: control characters, DEL and every byte from 0x80 up, so UTF-8 text is
    // encoded byte by byte ("é" becomes %C3%A9).
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
        case Set::C0:
            return false;
        case Set::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery:
            return in_set(c, Set::Query) || c == '\'';
        case Set::Path:
            return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

// "%" is in none of the sets, so escapes already in the text pass unchanged: "a%20b c" with the
// Path set gives "a%20b%20c", not "a%2520b%20c".
std::string encode(std::string_view text, Set set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    // The length is given because the text begins with a NUL, where a view built from the bare
    // literal would end.
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 18};
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (!text.empty() && text.front() == '[') {
        // The shortest form accepted has one character between the brackets. Only the characters
        // are checked; the address is not rewritten beyond lower case.
        if (text.back() != ']' || text.size() < 3)
            return std::nullopt;
        for (const char c : text.substr(1, text.size() - 2)) {
            if (hex_digit_value(c) < 0 && c != ':' && c != '.')
                return std::nullopt;
        }
        return ascii_lower(text);
    }
    if (!special) {
        for (const char c : text) {
            if (forbidden_host_char(static_cast<unsigned char>(c)))
                return std::nullopt;
        }
        // The case is kept and escapes are not decoded, unlike the hosts of special schemes below.
        return encode(text, Set::C0);
    }
    // Decoding comes before the checks, so an escaped separator such as "%2F" is refused just like
    // a plain one.
    const std::string domain = ascii_lower(percent_decode(text));
    if (domain.empty())
        return std::nullopt;
    for (const char ch : domain) {
        const auto c = static_cast<unsigned char>(ch);
        // A "%" left after decoding is refused too: "%2541" decodes once to "%41" and is not
        // decoded again.
        if (c < 0x20 || c >= 0x7f || c == '%' || forbidden_host_char(c))
            return std::nullopt;
    }
    return domain;
}

bool is_single_dot(std::string_view s) {
    return s == "." || ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    // The escaped spellings must count as dots, because encode() leaves them alone and they would
    // otherwise stay in the path as ordinary names.
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Segments of a path after its first separator.
std::vector<std::string> path_segments(std::string_view rest, bool special) {
    std::vector<std::string> segments;
    for (;;) {
        const std::size_t end = special ? rest.find_first_of("/\\") : rest.find('/');
        const bool last = end == std::string_view::npos;
        const std::string_view piece = last ? rest : rest.substr(0, end);
        if (is_double_dot(piece)) {
            // Going up from the root stays at the root: "../a" gives just "a".
            if (!segments.empty())
                segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the closing slash:
            // "a/b/.." gives "a" and "", joined later as "/a/".
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(piece)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(encode(piece, Set::Path));
        }
        if (last)
            break;
        rest.remove_prefix(end + 1);
    }
    return segments;
}

}  // namespace

std::optional<LinkUrl> parse_absolute_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string cleaned;
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    // A view into `cleaned`, which must stay unchanged from here on.
    std::string_view rest = cleaned;

    LinkUrl url;
    // The cast matters: a negative char passed to isalpha or isalnum is undefined behaviour.
    if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest.front()))) {
        return std::nullopt;
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    for (const char c : rest.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    url.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query end the rest; what is before them is authority and path.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment goes first, since a "?" after "#" belongs to it: "a#b?c" has the fragment
        // "b?c" and no query.
        url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        url.query = encode(rest.substr(mark + 1), special ? Set::SpecialQuery : Set::Query);
        rest = rest.substr(0, mark);
    }

    const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        const std::size_t end = special ? rest.find_first_of("/\\") : rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last "@" ends the user information; earlier ones are encoded into it, so "a@b@host"
        // gives the credentials "a%40b" and the host "host".
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view info = authority.substr(0, at);
            const std::size_t split = info.find(':');
            std::string credentials = encode(info.substr(0, split), Set::Userinfo);
            // An empty password drops its colon: "user:@" gives "user", and ":@" gives no
            // credentials at all.
            if (split != std::string_view::npos && split + 1 < info.size()) {
                credentials += ":" + encode(info.substr(split + 1), Set::Userinfo);
            }
            if (!credentials.empty())
                url.credentials = credentials;
            authority.remove_prefix(at + 1);
            if (authority.empty())
                return std::nullopt;
        }
        std::size_t port_colon = std::string_view::npos;
        bool in_brackets = false;
        // Colons inside brackets belong to the address: in "[::1]:8080" the port starts at the
        // last colon.
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                in_brackets = true;
            if (authority[i] == ']')
                in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                port_colon = i;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            const std::string_view digits = authority.substr(port_colon + 1);
            std::uint32_t port = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so a long run of digits is refused before the number
                // can overflow.
                if (port > 65535)
                    return std::nullopt;
            }
            if (!digits.empty() && default_port(url.scheme) != port) {
                url.port = static_cast<std::uint16_t>(port);
            }
        }
        if (host_text.empty()) {
            if (special && url.scheme != "file")
                return std::nullopt;
            if (url.credentials || url.port)
                return std::nullopt;
            url.host = "";
        } else {
            url.host = parse_host(host_text, special);
            if (!url.host)
                return std::nullopt;
            if (url.scheme == "file" && *url.host == "localhost")
                url.host = "";
        }
    } else if (url.scheme == "file") {
        url.host = "";
    }

    std::vector<std::string> segments;
    if (special) {
        // One separator is dropped because the join below puts it back. An empty rest still yields
        // one empty segment, so a special URL has at least the path "/".
        if (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        segments = path_segments(rest, true);
    } else if (!rest.empty() && rest.front() == '/') {
        segments = path_segments(rest.substr(1), false);
    } else if (!has_authority) {
        // No slash follows the scheme, as in "mailto:a@b", so dots are not resolved and spaces
        // stay.
        url.path = encode(rest, Set::C0);  // an opaque path
        return url;
    }
    for (const std::string& segment : segments) {
        url.path += "/" + segment;
    }
    // Without a host, a path starting with "//" would be read back as an authority. "x:/a/..//b"
    // leaves the path "//b", stored as "/.//b", which parses to the same path again.
    if (!url.host && segments.size() > 1 && segments.front().empty()) {
        url.path = "/." + url.path;
    }
    return url;
}

std::string LinkUrl::text_for_log() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//" + *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    out += path;
    // One mark serves both, so a URL with only a fragment also shows "?…".
    if (query || fragment)
        out += "?\u2026";
    return out;
}

std::string LinkUrl::text() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (credentials)
            out += *credentials + "@";
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

}  // namespace qv

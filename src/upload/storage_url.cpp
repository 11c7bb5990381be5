/*
 * Takes addresses apart, checks that they can serve as storage addresses, reduces them to an
 * origin and resolves a Location value against a base. Everything rests on split, which accepts
 * any text and leaves judgement to its callers, and on recompose, which puts the parts back
 * together. The functions keep no state, and those that can refuse an input do so through an empty
 * optional, except storage_address_problem, where empty means the address passed.
 */
#include "upload/storage_url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace qv {
namespace {

struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The split of RFC 3986, appendix B.
UrlParts split(std::string_view text) {
    UrlParts parts;
    // Only a valid scheme before the first colon counts: "a/b:c" stays a path because of the
    // slash, but "localhost:80/x" gets the scheme "localhost".
    if (const auto colon = text.find(':');
        colon != std::string_view::npos && is_scheme(text.substr(0, colon))) {
        parts.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    // The fragment goes first, since a "?" after "#" belongs to it. The query goes before the
    // authority, so a slash inside the query cannot end the host: "//h?x/y" has the authority "h".
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
    // Finished segments move from input to output with their leading slash. For "/a/b/../c" the
    // output grows to "/a/b", the ".." cuts it back to "/a", and "/c" makes it "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // A closing "/.." leaves "/", so "/a/b/.." ends as "/a/".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto last = output.rfind('/');
            // With nothing left to remove, the output just stays empty: "/../x" gives "/x".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search skips a leading slash, or it would find that one and move an empty
            // segment forever.
            const auto next = input.find('/', input.starts_with('/') ? 1 : 0);
            output.append(input.substr(0, next));
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

std::string merge(const UrlParts& base, const std::string& path) {
    if (base.authority && base.path.empty()) {
        return "/" + path;
    }
    const auto slash = base.path.rfind('/');
    return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

std::string recompose(const UrlParts& parts) {
    std::string out;
    if (parts.scheme) {
        out += *parts.scheme + ":";
    }
    if (parts.authority) {
        out += "//" + *parts.authority;
    }
    out += parts.path;
    if (parts.query) {
        out += "?" + *parts.query;
    }
    if (parts.fragment) {
        out += "#" + *parts.fragment;
    }
    return out;
}

// Percent-encodes what the URL rules encode in one part of an address:
// controls, blanks and bytes beyond ASCII everywhere, plus `also`.
std::string encode_part(std::string_view text, std::string_view also) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // A percent sign is not in this test, so "%20" already in the text is not encoded twice.
        if (b <= 0x20 || b >= 0x7F || also.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool has_foreign_scheme(std::string_view url) {
    const UrlParts parts = split(url);
    if (!parts.scheme) {
        return false;
    }
    const std::string scheme = ascii_lower(*parts.scheme);
    return scheme != "http" && scheme != "https";
}

std::optional<std::string> storage_address_problem(std::string_view url) {
    if (url.empty()) {
        return "no upload url";
    }
    // url_origin refuses such a scheme too; asking here first gives the more exact message.
    if (has_foreign_scheme(url)) {
        return "storage address is not http or https";
    }
    if (!url_origin(url)) {
        // Not quoted: a presigned address carries its signature.
        return "storage address is not a full URL";
    }
    return std::nullopt;
}

std::optional<std::string> url_origin(std::string_view url) {
    const UrlParts parts = split(url);
    if (!parts.scheme || !parts.authority) {
        return std::nullopt;
    }
    const std::string scheme = ascii_lower(*parts.scheme);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    std::string_view host_port = *parts.authority;
    if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
        host_port.remove_prefix(at + 1);
    }
    std::string_view host = host_port;
    std::string_view port;
    const auto bracket = host_port.rfind(']');
    const auto colon = host_port.rfind(':');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
    // 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    if (host.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // "0443" becomes "443"; the last digit stays, so "0" is not mistaken for a missing port.
    while (port.size() > 1 && port.front() == '0') {
        port.remove_prefix(1);
    }
    const std::string effective_port =
        !port.empty() ? std::string(port) : (scheme == "https" ? "443" : "80");
    return scheme + "://" + ascii_lower(host) + ":" + effective_port;
}

std::optional<std::string> resolve_reference(std::string_view base_text,
                                             std::string_view reference) {
    const UrlParts base = split(base_text);
    if (!base.scheme || !base.authority || base.authority->empty()) {
        return std::nullopt;
    }
    const UrlParts ref = split(reference);
    UrlParts target;
    // A reference with its own scheme takes nothing from the base. Otherwise the base fills in
    // what comes before the first part the reference names.
    if (ref.scheme) {
        target = ref;
        target.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = remove_dot_segments(ref.path);
            target.query = ref.query;
        } else {
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query ? ref.query : base.query;
            } else {
                target.path = remove_dot_segments(
                    ref.path.starts_with('/') ? ref.path : merge(base, ref.path));
                target.query = ref.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    target.fragment = ref.fragment;
    return recompose(target);
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    // As a browser reads an address: blanks and controls around it dropped,
    // tabs and line breaks inside it removed, a backslash before the query a
    // slash (http and https only have those).
    const auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!location.empty() && is_edge(location.front())) {
        location.remove_prefix(1);
    }
    while (!location.empty() && is_edge(location.back())) {
        location.remove_suffix(1);
    }
    std::string cleaned;
    bool before_query = true;
    for (const char c : location) {
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        // Once a "?" or "#" is met this stays false, so "\a?b\c" becomes "/a?b\c". The cleaning
        // must precede the split, because "\\host\x" turns into "//host/x" and so names an
        // authority.
        before_query = before_query && c != '?' && c != '#';
        cleaned += before_query && c == '\\' ? '/' : c;
    }
    const std::optional<std::string> resolved = resolve_reference(base, cleaned);
    if (!resolved) {
        return std::nullopt;
    }
    // Split again because each part has its own set of characters to encode; scheme and authority
    // pass through unchanged.
    UrlParts parts = split(*resolved);
    parts.path = encode_part(parts.path, "\"<>`{}");
    if (parts.query) {
        parts.query = encode_part(*parts.query, "\"<>'");
    }
    if (parts.fragment) {
        parts.fragment = encode_part(*parts.fragment, "\"<>`");
    }
    return recompose(parts);
}

}  // namespace qv

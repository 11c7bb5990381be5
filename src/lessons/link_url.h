// Absolute URLs as links deliver them, read by the URL standard's rules.
// Only what links need: scheme, host (opaque for our own scheme, so its case
// stays), port, path, and whether user information, query or fragment came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct LinkUrl {
    std::string scheme;                      // lower case
    std::optional<std::string> host;         // absent: the URL has no host
    std::optional<std::uint16_t> port;       // absent: none, or the scheme's default
    std::optional<std::string> credentials;  // "user" or "user:password", encoded
    std::string path;                        // serialised ("", "/", "/a/b" or an opaque path)
    std::optional<std::string> query;        // without "?"
    std::optional<std::string> fragment;     // without "#"

    // The URL's normalised text form.
    std::string text() const;
    // The text without user information, query and fragment, which may carry
    // a code or a token; "?…" stands in for query and fragment when present.
    std::string text_for_log() const;
};

// Nothing for a relative URL or one the rules refuse. Web schemes are read
// with ASCII hosts only (a host outside ASCII is refused).
std::optional<LinkUrl> parse_absolute_url(std::string_view input);

}  // namespace qv

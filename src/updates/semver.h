// Versions of the program as semantic versions: MAJOR.MINOR.PATCH with an
// optional pre-release and build part, compared by the semantic-version rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // ignored in comparisons

    // "1.2.3" or "1.2.3-rc.1": the text made from the parsed parts (no build
    // part), safe as a folder name.
    std::string text() const;
};

// Nothing for anything that is not a semantic version (a leading "v", leading
// zeros, empty identifiers, other characters).
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a is older than, as old as or newer than b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qv

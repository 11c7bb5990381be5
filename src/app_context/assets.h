// The page asset table: every file of the web interface, Brotli-compressed at
// build time and decompressed on each request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/fonts/Inter.ttf"
    const std::uint8_t* compressed = nullptr;
    std::size_t compressed_size = 0;
};

// Sorted by path; generated from dist/ when the program is built.
extern const std::span<const EmbeddedAsset> EMBEDDED_ASSETS;

// The decompressed bytes of the entry whose path equals `path` exactly;
// nothing when there is none or it does not decode.
std::optional<std::string> find_asset(std::string_view path);

// The same lookup in a table of one's own (tests hand in broken entries).
std::optional<std::string> find_asset_in(std::span<const EmbeddedAsset> table,
                                         std::string_view path);

struct PageAsset {
    std::string path;  // the key that answered
    std::string bytes;
    std::string content_type;
};

// The entry that answers a page request for `request_path` (the path of the
// request URL, still percent-encoded). Unknown paths fall back to the
// popover page, so nothing is answered only when the table cannot serve it.
std::optional<PageAsset> resolve_page_asset(std::string_view request_path);

// The content type of a page file, by its extension.
std::string asset_content_type(std::string_view path);

}  // namespace qv

/*
 * Answers a page request from the compressed assets built into the program. resolve_page_asset
 * turns the request path into a few candidate keys, each looked up by binary search in the table,
 * and the first that is found and unpacks is returned with its content type. Nothing is cached:
 * every lookup that finds an entry unpacks it again.
 */
#include "app_context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/text.h"

namespace qv {
namespace {

constexpr std::size_t kFeed = 4096;

// Gives the whole text or nothing; a damaged, shortened or overlong stream yields no partial
// output.
std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) {
        return std::nullopt;
    }
    // At least one byte, since the buffer grows by doubling and zero would stay zero. An input of
    // 100 bytes starts with room for 100, then 200, then 400.
    std::string out(std::max<std::size_t>(size, 1), '\0');
    std::size_t written = 0;
    std::size_t fed = 0;
    const std::uint8_t* next_in = data;
    std::size_t avail_in = 0;
    for (;;) {
        // Only the count is refilled: the decoder moves next_in itself, and the input is one
        // continuous block.
        if (avail_in == 0 && fed < size) {
            avail_in = std::min(kFeed, size - fed);
            fed += avail_in;
        }
        if (written == out.size()) {
            out.resize(out.size() * 2);
        }
        // Worked out anew on each pass, because the resize above may have moved the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        std::size_t avail_out = out.size() - written;
        const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0 || fed != size) {
                    return std::nullopt;  // bytes after the end of the stream
                }
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (fed == size && avail_in == 0) {
                    return std::nullopt;  // cut short
                }
                break;
            // The buffer is full, so the next pass doubles it before decoding on.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            default:
                return std::nullopt;
        }
    }
}

std::string with_slash(std::string key) {
    return key.starts_with('/') ? key : "/" + key;
}

}  // namespace

// The table must be sorted by path in ascending order, or the search misses entries. An entry that
// does not unpack gives the same empty answer as an absent one.
std::optional<std::string> find_asset_in(std::span<const EmbeddedAsset> table,
                                         std::string_view path) {
    const auto it = std::lower_bound(
        table.begin(), table.end(), path,
        [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
    // lower_bound stops at the first path not less than the key, which may be a different one.
    if (it == table.end() || it->path != path) {
        return std::nullopt;
    }
    return brotli_decode(it->compressed, it->compressed_size);
}

std::optional<std::string> find_asset(std::string_view path) {
    return find_asset_in(EMBEDDED_ASSETS, path);
}

std::optional<PageAsset> resolve_page_asset(std::string_view request_path) {
    std::string_view raw = request_path;
    // Drops one trailing slash, so "/docs/" is looked up like "/docs" and "/" becomes empty, which
    // means the start page.
    if (raw.ends_with('/')) {
        raw.remove_suffix(1);
    }
    std::string path = lossy_utf8(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
    // last makes an unknown path show the start page, so the answer is empty only when that cannot
    // be had either.
    for (const std::string& key : {with_slash(path), with_slash(path + ".html"),
                                   with_slash(path + "/index.html"), with_slash("index.html")}) {
        if (auto bytes = find_asset(key)) {
            // The type follows the key that matched, not the request: "/docs" served from
            // "/docs.html" is text/html.
            return PageAsset{key, std::move(*bytes), asset_content_type(key)};
        }
    }
    return std::nullopt;
}

std::string asset_content_type(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The folder part is cut off first, so a dot in "/v1.2/readme" is not taken for an extension.
    // A name that only begins with a dot has none either.
    if (dot == std::string_view::npos || dot == 0) {
        return "application/octet-stream";
    }
    // Only the part after the last dot counts, in lower case: "app.min.JS" gives "js".
    const std::string ext = ascii_lower(name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},    {"js", "text/javascript"},    {"css", "text/css"},
        {"svg", "image/svg+xml"}, {"png", "image/png"},         {"ttf", "font/ttf"},
        {"woff2", "font/woff2"},  {"json", "application/json"}, {"ico", "image/x-icon"},
    };
    for (const auto& [known, type] : kTypes) {
        if (ext == known) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace qv

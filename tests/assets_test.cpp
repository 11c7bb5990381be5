/*
 * Tests what is built into the program: the page files, the window icon, the configuration and the
 * permissions of the pages. Asset tests compare the embedded table with the source files in both
 * directions, allowing for the two things that differ in the served text, the service host and the
 * script digests. The later tests take configuration and permissions from build_context, then feed
 * the parsers broken input to see it refused. Several checks depend on build-time definitions for
 * the source directories and the host.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/startup.h"
#include "app_context/app_context.h"
#include "app_context/assets.h"
#include "app_context/page_capability.h"
#include "base/version.h"
#include "fakes/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(PageAssets, ResolvesRequestPaths) {
    struct Case {
        const char* request;
        const char* answered_by;
    };
    // A missing leading slash, a trailing slash, percent escapes and an omitted ".html" are all
    // tolerated. Letter case is not, and ".." is not resolved: "/../main.html" gets the fallback
    // and not main.html.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/main", "/main.html"},
        {"/main.html", "/main.html"},
        {"/main.html/", "/main.html"},
        {"/fonts/Inter.ttf", "/fonts/Inter.ttf"},
        {"/fonts%2FInter.ttf", "/fonts/Inter.ttf"},
        {"fonts/Sora.ttf", "/fonts/Sora.ttf"},
        // Unknown paths fall back to the popover page rather than failing.
        {"/nope.js", "/index.html"},
        {"/Main.html", "/index.html"},
        {"/%C3%28.js", "/index.html"},  // not UTF-8 once decoded
        {"/../main.html", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto asset = resolve_page_asset(c.request);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->path, c.answered_by);
        // Comparing the bytes too shows that the answer carries the content of the file it names,
        // in the fallback cases as well.
        EXPECT_EQ(asset->bytes, find_asset(c.answered_by).value());
    }
}

TEST(PageAssets, ContentTypesFollowTheExtension) {
    // The type comes from the path text alone, so the paths need not exist in the table. "WOFF2"
    // shows that case is ignored, and "/.hidden" that a leading dot does not begin an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/icons.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/logo-mark.svg", "image/svg+xml"},
        {"/app-icon-256.png", "image/png"},
        {"/fonts/Inter.ttf", "font/ttf"},
        {"/fonts/x.WOFF2", "font/woff2"},
        {"/notes", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(asset_content_type(path), type) << path;
    }
    EXPECT_EQ(resolve_page_asset("/style.css")->content_type, "text/css");
}

// The files the table must hold, read back from where the build took them.
std::map<std::string, fs::path> page_files() {
    std::map<std::string, fs::path> files;
    // Other kinds of file in the source directory are passed over; if one got into the table, the
    // lookup in EveryFileComesBackAsItsOwnBytes would fail for it.
    const std::set<std::string> page_kinds = {".html", ".js",  ".css",  ".svg",
                                              ".png",  ".ttf", ".woff2"};
    const fs::path dist = QUORVELLA_DIST_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file() && page_kinds.contains(entry.path().extension().string())) {
            // Keys take the form of the table's paths: fonts/Inter.ttf below dist becomes
            // "/fonts/Inter.ttf".
            files["/" + fs::relative(entry.path(), dist).generic_string()] = entry.path();
        }
    }
    // The icon is made during the build and lies in another directory, so the walk above cannot
    // find it.
    files["/app-icon-256.png"] = fs::path(QUORVELLA_GENERATED_DIST_DIR) / "app-icon-256.png";
    return files;
}

// The page with every "'sha256-…'" of its policy cut to "'sha256-'".
std::string without_digests(std::string text) {
    const std::string mark = "'sha256-";
    // The mark itself stays in the text, so the next search starts one character further on;
    // starting at the same place would find it forever.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const auto end = text.find('\'', at + mark.size());
        // Without a closing quote there is no telling where the digest ends, so the rest is left
        // alone.
        if (end == std::string::npos)
            break;
        // Erases only what lies between the mark and the closing quote, so 'sha256-AbC=' becomes
        // 'sha256-' and the number of digests still counts in a comparison.
        text.erase(at + mark.size(), end - at - mark.size());
    }
    return text;
}

std::string sha256_base64(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The length macro counts the terminating zero: 32 digest bytes make 44 characters, so the
    // array has 45, and the return can read it as a C string.
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

TEST(PageAssets, AboutsPolicyNamesItsInlineScriptAsServed) {
    // The script names the service host, so its digest is the one of the
    // text with the host written in, not of the source.
    const auto page = find_asset("/about.html").value();
    // Matches a script tag without attributes only, which is how the inline script is told from
    // one loaded by address.
    const auto open = page.find("<script>");
    const auto close = page.find("</script>", open);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // 8 is the length of "<script>". The digest covers exactly the text between the tags, so one
    // space more or less would change it.
    const auto script = std::string_view(page).substr(open + 8, close - open - 8);
    EXPECT_NE(script.find(QUORVELLA_SERVICE_HOST), std::string_view::npos);
    const auto meta = page.find("Content-Security-Policy");
    ASSERT_NE(meta, std::string::npos);
    // Cuts the page from the policy's name to the end of that tag, so that a digest elsewhere in
    // the page cannot satisfy the check.
    const auto policy = page.substr(meta, page.find("\">", meta) - meta);
    // The semicolon right after the digest makes this strict: the script sources are the page's
    // own origin and this one digest, with nothing following.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-" + sha256_base64(script) + "';"),
              std::string::npos)
        << policy;
}

TEST(PageAssets, EveryFileComesBackAsItsOwnBytes) {
    const auto files = page_files();
    std::set<std::string> in_table;
    // This loop shows that each table entry has a source file, and the one over files below shows
    // the reverse; together they make the two sets equal.
    for (const auto& asset : EMBEDDED_ASSETS) {
        in_table.insert(std::string(asset.path));
        const auto source = files.find(std::string(asset.path));
        ASSERT_NE(source, files.end()) << asset.path << " is in the table but not in dist/";
        const auto bytes = find_asset(asset.path);
        ASSERT_TRUE(bytes.has_value()) << asset.path;
        // Pages and scripts carry the built-in service host where their source names it.
        std::string expected = testing::read_file(source->second);
        const std::string_view name(asset.path);
        if (name.ends_with(".html") || name.ends_with(".js") || name.ends_with(".css")) {
            const std::string token = "@QUORVELLA_SERVICE_HOST@";
            // The search resumes where the replacement begins, so the loop ends only because the
            // host does not itself contain the token.
            for (auto at = expected.find(token); at != std::string::npos;
                 at = expected.find(token, at)) {
                expected.replace(at, token.size(), QUORVELLA_SERVICE_HOST);
            }
            // Looks for the shared beginning of the placeholders, so one with a different ending
            // that was left unfilled is caught too.
            EXPECT_EQ(std::string_view(*bytes).find("@QUORVELLA_"), std::string_view::npos)
                << asset.path;
        }
        // An inline script's digest in the policy follows the script as served.
        EXPECT_TRUE(without_digests(*bytes) == without_digests(expected)) << asset.path;
        // Compression may add a little to a small or already packed file such as a PNG; 64 bytes
        // is the margin allowed for that.
        EXPECT_LT(asset.compressed_size, bytes->size() + 64) << asset.path;
    }
    for (const auto& [path, file] : files) {
        EXPECT_TRUE(in_table.contains(path)) << path << " is missing from the table";
    }
    // Named by hand, because the two loops above would still agree if a file were missing from
    // both the sources and the table.
    for (const char* needed :
         {"/index.html", "/main.html", "/welcome.html", "/about.html", "/icons.js", "/style.css",
          "/fonts/Inter.ttf", "/fonts/Sora.ttf", "/logo-mark.svg", "/app-icon-256.png"}) {
        EXPECT_TRUE(in_table.contains(needed)) << needed;
    }
    const auto script = find_asset("/popover.js").value();
    // The quotes are part of the search: the host must stand in the script as a whole string
    // literal, not merely within a longer one.
    EXPECT_NE(std::string_view(script).find("'" + std::string(QUORVELLA_SERVICE_HOST) + "'"),
              std::string_view::npos);
    // Keeps the table in ascending order of path, which an entry added out of place would break.
    EXPECT_TRUE(std::is_sorted(EMBEDDED_ASSETS.begin(), EMBEDDED_ASSETS.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
}

// find_asset takes a path literally, without the added ".html", the added slash or the fallback of
// resolve_page_asset. Data that does not decompress cleanly must count as absent, not come back in
// part.
TEST(PageAssets, LookupIsExactAndBrokenEntriesAreAbsent) {
    EXPECT_FALSE(find_asset("/index").has_value());
    EXPECT_FALSE(find_asset("index.html").has_value());
    EXPECT_FALSE(find_asset("/INDEX.HTML").has_value());

    // The result is used without a check for the end, so this test needs "/style.css" in the
    // table.
    const EmbeddedAsset& style =
        *std::find_if(EMBEDDED_ASSETS.begin(), EMBEDDED_ASSETS.end(),
                      [](const auto& a) { return a.path == "/style.css"; });
    // The damage is done to copies, which leaves the embedded bytes whole for the comparison at
    // the end.
    std::vector<std::uint8_t> garbage(style.compressed, style.compressed + style.compressed_size);
    garbage.push_back(0x42);  // bytes after the end of the stream
    std::vector<std::uint8_t> flipped(style.compressed, style.compressed + style.compressed_size);
    // Inverting all eight bits guarantees that the byte changes, whatever its value was.
    flipped[flipped.size() / 2] ^= 0xff;
    // An array cannot have length zero, so the empty entry points at one byte and gives its size
    // as 0.
    const std::uint8_t nothing[] = {0};
    // The letters a to e keep these entries in path order, as the real table is.
    const EmbeddedAsset broken[] = {
        {"/a-cut-short", style.compressed, style.compressed_size / 2},
        {"/b-empty", nothing, 0},
        {"/c-flipped", flipped.data(), flipped.size()},
        {"/d-trailing", garbage.data(), garbage.size()},
        {"/e-whole", style.compressed, style.compressed_size},
    };
    for (const char* path : {"/a-cut-short", "/b-empty", "/c-flipped", "/d-trailing"}) {
        EXPECT_FALSE(find_asset_in(broken, path).has_value()) << path;
    }
    // The intact entry is found in the same array, so the four refusals come from the damaged data
    // and not from the array being made up.
    EXPECT_EQ(find_asset_in(broken, "/e-whole"), find_asset("/style.css"));
}

TEST(PageAssets, ArtworkHasItsSizes) {
    const auto png = find_asset("/app-icon-256.png").value();
    // 24 bytes cover all that is read here: the signature of 8, the length and type of the first
    // chunk, and then width and height of 4 bytes each.
    ASSERT_GE(png.size(), 24u);
    // The length is given explicitly, so the comparison covers all eight signature bytes.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores numbers with the high byte first, so 00 00 01 00 is 256. Each char becomes
    // unsigned before it is widened; a negative one would otherwise fill the upper bits with ones.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);

    ASSERT_EQ(DEFAULT_WINDOW_ICON.width, 32);
    ASSERT_EQ(DEFAULT_WINDOW_ICON.height, 32);
    // 32 × 32 pixels of four bytes each make 4096, which also keeps the indexing below in range.
    ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba.size(), 4096u);
    // Rows run one after another, so pixel (4, 28) starts at (28 × 32 + 4) × 4 = 3600; the bytes
    // from there are red, green, blue and alpha.
    const auto pixel = [](int x, int y) { return &DEFAULT_WINDOW_ICON.rgba[(y * 32 + x) * 4]; };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the corner lies outside the rounded square";
    EXPECT_EQ(pixel(4, 28)[3], 255) << "the square itself is opaque";
    EXPECT_LT(pixel(4, 28)[0], 40) << "and dark";
    const auto* violet = pixel(14, 11);  // inside the upper wedge of the mark
    EXPECT_GT(violet[2], violet[1] + 60) << "the mark is violet";
}

TEST(AppContext, CarriesTheConfigurationTheProgramUses) {
    const auto context = build_context();
    ASSERT_TRUE(context.ok()) << context.error();
    const AppConfig& config = context->config;
    EXPECT_EQ(config.product_name, "Quorvella");
    EXPECT_EQ(config.version, kVersion);
    EXPECT_EQ(config.identifier, "com.quorvella.desktop");
    EXPECT_EQ(config.web_assets, "../dist");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(config.deep_link_schemes(), std::vector<std::string>{"quorvella"});
    EXPECT_EQ(config.updater_endpoints(),
              std::vector<std::string>{"https://" + std::string(QUORVELLA_SERVICE_HOST) +
                                       "/desktop/latest.json"});
    EXPECT_EQ(config.plugins.size(), 2u) << "only the deep-link and updater entries";

    // The key is a minisign public key file of two lines, in Base64.
    const std::string key = config.updater_pubkey();
    // 152 Base64 characters decode to at most 114 bytes, so the buffer below, as long as the text
    // itself, is large enough.
    ASSERT_EQ(key.size(), 152u);
    std::string file(key.size(), '\0');
    std::size_t length = 0;
    ASSERT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                          key.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    // Cuts the buffer to the decoded length; the zeros left behind it would otherwise end up in
    // the key line.
    file.resize(length);
    EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
    const auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string key_line = file.substr(newline + 1);
    // The decoder is given no characters to ignore and no place to report where it stopped, so a
    // newline left at the end would make it fail.
    if (key_line.ends_with('\n'))
        key_line.pop_back();
    std::vector<unsigned char> raw(64);
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), key_line.data(), key_line.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the buffer of 64 leaves room to
    // notice a longer one.
    EXPECT_EQ(length, 42u) << "algorithm, key id and the Ed25519 key";
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');

    const AppPackage& package = context->package;
    EXPECT_EQ(package.name, "Quorvella");
    // The package holds its version as three numbers; joined with dots they must give the same
    // text as the configuration's version above.
    EXPECT_EQ(std::to_string(package.major) + "." + std::to_string(package.minor) + "." +
                  std::to_string(package.patch),
              kVersion);
    EXPECT_TRUE(package.authors.empty());
    EXPECT_EQ(package.description,
              "Quorvella for Linux: uploads finished Zoom local recordings to " +
                  std::string(QUORVELLA_SERVICE_HOST));
    EXPECT_EQ(package.package_name, "quorvella");
    // Comparing addresses, not contents, shows that the context refers to the embedded table and
    // holds no copy of it.
    EXPECT_EQ(context->assets.data(), EMBEDDED_ASSETS.data());
}

TEST(AppContext, RefusesABrokenConfiguration) {
    // The inputs get steadily closer to a valid file: no text, an array in place of an object,
    // missing fields, an empty product name, and last all four fields filled in but the plugins
    // given as an array.
    for (const char* text :
         {"", "[]", "{\"version\":\"1\"}",
          "{\"product_name\":\"\",\"version\":\"1\",\"identifier\":\"x\",\"web_assets\":\"d\"}",
          "{\"product_name\":\"Q\",\"version\":\"1\",\"identifier\":\"x\",\"web_assets\":\"d\","
          "\"plugins\":[]}"}) {
        EXPECT_FALSE(parse_app_config(text).ok()) << text;
    }
}

TEST(PageCapability, GrantsShellCommandsToTheFourPagesOnly) {
    const auto context = build_context();
    ASSERT_TRUE(context.ok()) << context.error();
    const PageCapability& capability = context->capability;
    struct Case {
        const char* window;
        std::string_view command;
        bool allowed;
    };
    // Window labels must match in full, so "mainx" gains nothing from "main", and editor windows
    // get no grant even for listening to events. The last six rows show that main itself is
    // refused commands outside its grants.
    const Case cases[] = {
        {"popover", kStartDragging, true},
        {"main", kStartDragging, true},
        {"welcome", kStartDragging, true},
        {"about", kStartDragging, true},
        {"main", kToggleMaximize, true},
        {"main", kEventListen, true},
        {"main", "opener:open_url", true},
        {"edit-a1b2c3", kStartDragging, false},
        {"edit-a1b2c3", kEventListen, false},
        {"mainx", kStartDragging, false},
        {"main", "window:hide", false},
        {"main", "window:close", false},
        {"main", "autostart:enable", false},
        {"main", "updater:check", false},
        {"main", "global-shortcut:register", false},
        {"main", "window-state:save_window_state", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capability.allows(c.window, c.command), c.allowed)
            << c.window << " " << c.command;
    }
}

TEST(PageCapability, RefusesUnknownPermissions) {
    // One unknown name refuses the whole capability, though "core:default" stands beside it;
    // dropping just the unknown one would hide a misspelt permission.
    EXPECT_FALSE(
        PageCapability::from_json(
            R"({"windows":["main"],"permissions":["core:default","autostart:everything"]})")
            .ok());
    // The windows must be a list, even when there is only one.
    EXPECT_FALSE(PageCapability::from_json(R"({"windows":"main","permissions":[]})").ok());
    EXPECT_FALSE(PageCapability::from_json("not json").ok());
    const auto none = PageCapability::from_json(R"({"windows":["main"],"permissions":[]})");
    ASSERT_TRUE(none.ok());
    // An empty permission list is valid input, and it grants nothing even to a window that is
    // named.
    EXPECT_FALSE(none->allows("main", kStartDragging));
}

}  // namespace
}  // namespace qv

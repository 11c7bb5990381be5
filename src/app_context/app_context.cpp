/*
 * Builds the program's read-only context from the texts embedded in it. build_context parses the
 * configuration, compares its version with the compiled one, reads the page capability and splits
 * the version into numbers, then joins all this with the icon and asset table. The first step that
 * fails ends the build with its message, so a half-filled context is never returned. Plugin
 * settings stay as JSON and are looked up when asked for; a missing or mistyped one reads as
 * empty.
 */
#include "app_context/app_context.h"
#include "base/platform_words.h"
#include "base/version.h"

#include <charconv>

namespace qv {

// Generated from config/ when the program is built.
extern const std::string_view kEmbeddedAppConfig;
extern const std::string_view kEmbeddedPageCapability;

namespace {

// Anything but an array gives an empty list, and items that are not text are dropped: ["a", 1,
// "b"] becomes "a", "b".
std::vector<std::string> text_list(const nlohmann::json& value) {
    std::vector<std::string> list;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string()) {
                list.push_back(item.get<std::string>());
            }
        }
    }
    return list;
}

// Walks down one key per level. The result refers into `root` and is valid only as long as that
// is, or it is a shared null, which callers see as neither array nor text.
const nlohmann::json& at_path(const nlohmann::json& root, std::initializer_list<const char*> keys) {
    // Static, so that the reference returned for a missing key outlives the call.
    static const nlohmann::json missing;
    const nlohmann::json* node = &root;
    for (const char* key : keys) {
        // Must come before the lookup below: on a const object, [] with an absent key is
        // undefined.
        if (!node->is_object() || !node->contains(key)) {
            return missing;
        }
        node = &(*node)[key];
    }
    return *node;
}

// "0.12.2" gives 0, 12 and 2; "1.2" fails where the second dot is expected. Parts are written as
// they are read, so after a false the package may be partly filled.
bool parse_version(const std::string& text, AppPackage& package) {
    int* parts[] = {&package.major, &package.minor, &package.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(at, end, *parts[i]);
        if (ec != std::errc() || next == at) {
            return false;
        }
        at = next;
        if (i < 2) {
            if (at == end || *at != '.') {
                return false;
            }
            ++at;
        }
    }
    // Text left after the third number, as in "1.2.3-beta", is refused.
    return at == end;
}

}  // namespace

std::vector<std::string> AppConfig::deep_link_schemes() const {
    return text_list(at_path(plugins, {"deep-link", "desktop", "schemes"}));
}

std::vector<std::string> AppConfig::updater_endpoints() const {
    return text_list(at_path(plugins, {"updater", "endpoints"}));
}

std::string AppConfig::updater_pubkey() const {
    const auto& key = at_path(plugins, {"updater", "pubkey"});
    return key.is_string() ? key.get<std::string>() : std::string();
}

Result<AppConfig> parse_app_config(std::string_view text) {
    // The last argument turns exceptions off; malformed text comes back as a discarded value.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return fail("the application configuration is not a JSON object");
    }
    AppConfig config;
    // Pairs each key with the address of its field so that one check serves all four. The first
    // that is absent, not text or empty is named in the error.
    for (auto [key, field] :
         {std::pair{"product_name", &config.product_name}, std::pair{"version", &config.version},
          std::pair{"identifier", &config.identifier},
          std::pair{"web_assets", &config.web_assets}}) {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) {
            return fail(std::string("the application configuration needs the text `") + key + "`");
        }
        *field = it->get<std::string>();
    }
    // Both keys may be left out. Icons of a wrong type read as an empty list, but plugins of a
    // wrong type, null included, are an error.
    config.bundle_icons = text_list(doc.value("bundle_icons", nlohmann::json::array()));
    config.plugins = doc.value("plugins", nlohmann::json::object());
    if (!config.plugins.is_object()) {
        return fail("the plugins of the application configuration are not an object");
    }
    return config;
}

Result<AppContext> build_context() {
    auto config = parse_app_config(kEmbeddedAppConfig);
    if (!config) {
        return fail(config.error());
    }
    if (config->version != QUORVELLA_VERSION) {
        return fail("the configured version " + config->version + " is not the program's version " +
                    QUORVELLA_VERSION);
    }
    auto capability = PageCapability::from_json(kEmbeddedPageCapability);
    if (!capability) {
        return fail(capability.error());
    }
    AppPackage package;
    package.name = config->product_name;
    if (!parse_version(config->version, package)) {
        return fail("the configured version " + config->version + " is not major.minor.patch");
    }
    package.description =
        platform_words("Quorvella for Mac: uploads finished Zoom local recordings to " +
                       std::string(QUORVELLA_SERVICE_HOST));
    package.package_name = "quorvella";
    // The moves come last because the version and product name are still read from the
    // configuration above.
    return AppContext{std::move(*config), std::move(package), DEFAULT_WINDOW_ICON,
                      std::move(*capability), EMBEDDED_ASSETS};
}

}  // namespace qv

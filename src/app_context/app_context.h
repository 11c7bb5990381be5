// What the program carries built in: its configuration, package information,
// window icon, page capability and page asset table. Built once at start and
// read-only afterwards, from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/assets.h"
#include "app_context/page_capability.h"
#include "base/result.h"

namespace qv {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string web_assets;  // the page folder, relative to the configuration folder
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins;  // plugin name -> its own settings

    std::vector<std::string> deep_link_schemes() const;
    std::vector<std::string> updater_endpoints() const;
    std::string updater_pubkey() const;
};

struct AppPackage {
    std::string name;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// Straight-alpha RGBA pixels, rows from the top.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

// The application icon at 32x32, decoded from the bundle icon at build time.
extern const WindowIcon DEFAULT_WINDOW_ICON;

struct AppContext {
    AppConfig config;
    AppPackage package;
    WindowIcon window_icon;
    PageCapability capability;
    std::span<const EmbeddedAsset> assets;
};

// Reads the embedded configuration and capability. Takes no input from
// outside the program, so a failure means the build embedded something wrong.
Result<AppContext> build_context();

// The configuration document on its own (tests feed broken ones).
Result<AppConfig> parse_app_config(std::string_view text);

}  // namespace qv

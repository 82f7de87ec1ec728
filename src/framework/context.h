#pragma once

// The application context: everything the application builder needs to know about the
// application, assembled by the program before the application is built.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/image.h"
#include "framework/window_config.h"

namespace tovan {

struct AppConfig {
    std::string product_name;
    std::string version;
    // The reverse-domain identifier; the data and log folders are named after it.
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Sent with the built-in pages only, with the asset table's script hashes added.
    std::string content_security_policy;
    // Settings of the facilities by name ("updater").
    nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    std::shared_ptr<const EmbeddedAssetTable> assets;
    RgbaImage default_window_icon;
    PackageInfo package_info;
    // The permission manifests by name and the grant table resolved from them; every page
    // command is checked against them.
    PermissionManifests manifests;
    CommandGrantTable grants;
};

} // namespace tovan

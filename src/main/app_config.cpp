/*
 * Assembles the application context from compiled-in constants only. The version constant is
 * parsed once, and its text is shared by the framework configuration and the package info, so the
 * two always agree. The framework configuration holds the single main window entry, the built-in
 * page policy and the updater plugin settings. The context also carries the assets, the default
 * window icon, the permission manifests and the command grants. A version that fails to parse ends
 * the process before any part of the context is built.
 */
#include "main/app_config.h"

#include "base/fatal.h"
#include "base/semver.h"
#include "main/app_acl.h"
#include "shell/product.h"
#include "main/window_icon.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tovan {

namespace {

// The main window is built by the setup step, after the run-time command grants, so the
// framework must not open it by itself.
WindowConfig main_window_config()
{
    WindowConfig window;
    window.label = "main";
    window.create = false;
    window.url = "index.html";
    window.title = std::string(PRODUCT_NAME);
    window.width = 1440;
    window.height = 900;
    window.min_width = 800;
    window.min_height = 480;
    window.center = true;
    window.transparent = true;
    window.drag_drop_enabled = false;
    // The Studio page keeps running at full speed while the window is hidden or covered.
    window.background_throttling = BackgroundThrottling::Disabled;
    return window;
}

// Plugin settings as JSON: a single update endpoint, the public key, a flag that requires a signed
// version, and the Windows install mode set to "passive".
nlohmann::json updater_settings()
{
    return {
        {"endpoints", {std::string(UPDATE_ENDPOINT)}},
        {"pubkey", std::string(UPDATER_PUBLIC_KEY)},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };
}

// The window list holds only the main window's entry, and the plugin map holds only the updater's
// settings, under the key "updater".
AppConfig app_config(const std::string& version)
{
    AppConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = version;
    config.identifier = std::string(BUNDLE_IDENTIFIER);
    config.windows = {main_window_config()};
    config.content_security_policy = std::string(BUILT_IN_PAGE_POLICY);
    config.plugins = {{"updater", updater_settings()}};
    return config;
}

PackageInfo package_info(const std::string& version)
{
    PackageInfo info;
    info.name = std::string(PRODUCT_NAME);
    info.version = version;
    info.authors = "Tovan Labs";
    info.description = "Tovan desktop app: runs the Tovan Studio on 127.0.0.1:4317 and shows it in a "
                       "native window.";
    info.package_name = "tovan-desktop";
    return info;
}

} // namespace

std::string compiled_version()
{
    // The text returned is the parsed version written out again by its own to_string, not the raw
    // constant.
    auto version = parse_semver(PRODUCT_VERSION);
    if (!version) fatal_error("Tovan: the compiled-in version is broken: " + version.error());
    return version->to_string();
}

AppContext build_app_context(EmbeddedAssetTable assets)
{
    // Computed first, so a broken version ends the process before anything else is assembled.
    const std::string version = compiled_version();
    AppContext context;
    context.config = app_config(version);
    // The table is moved into a shared const object, so every copy of the context points at one
    // read-only table.
    context.assets = std::make_shared<const EmbeddedAssetTable>(std::move(assets));
    context.default_window_icon = default_window_icon();
    context.package_info = package_info(version);
    context.manifests = app_permission_manifests();
    context.grants = compiled_command_grants();
    return context;
}

} // namespace tovan

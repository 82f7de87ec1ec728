/*
 * Checks the application context that build_app_context assembles from the splash assets. It
 * covers the configuration fields, the single main-window entry, the updater plugin settings and
 * public key, the package version, and the asset and permission tables. It also checks how a
 * framework built from that context serves pages and judges calls. Each TEST_F gets a fresh
 * context from the fixture, so the framework test can move its copy into AppBuilder without
 * touching the others. The key test decodes the key file with a local base64 helper and
 * cross-checks the id in its comment against the id bytes stored in the key.
 */
#include "main/app_config.h"

#include "base/semver.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "framework/updater.h"
#include "main/app_acl.h"
#include "main/gateway.h"
#include "shell/product.h"
#include "main/splash_page.h"
#include "main/window_icon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <set>
#include <string>

namespace tovan {
namespace {

class AppContextTest : public ::testing::Test {
protected:
    // Built anew for every test by the gtest fixture, so a test that moves it out, as the
    // framework test does, leaves no empty context behind for the others.
    AppContext context = build_app_context(splash_assets());
};

TEST_F(AppContextTest, ConfigurationNamesTheProduct)
{
    const AppConfig& config = context.config;
    EXPECT_EQ(config.product_name, "Tovan");
    EXPECT_EQ(config.version, "0.1.12");
    EXPECT_EQ(config.identifier, BUNDLE_IDENTIFIER);
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:");
    // 93 is the byte length of the two concatenated literals above, so any added or dropped
    // character changes both checks.
    EXPECT_EQ(config.content_security_policy.size(), 93u);
    ASSERT_TRUE(config.plugins.is_object());
    // Exactly one plugin entry is configured; adding another makes this fail until the count is
    // updated.
    EXPECT_EQ(config.plugins.size(), 1u);
    EXPECT_TRUE(config.plugins.contains("updater"));
}

TEST_F(AppContextTest, MainWindowEntryIsBuiltBySetupOnTheSplashPage)
{
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowConfig& window = context.config.windows.front();
    EXPECT_EQ(window.label, "main");
    // create is false, so the framework does not open this window from the configuration; the
    // framework test below finds no window after start.
    EXPECT_FALSE(window.create);
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Tovan");
    EXPECT_EQ(window.width, 1440.0);
    EXPECT_EQ(window.height, 900.0);
    EXPECT_EQ(window.min_width, 800.0);
    EXPECT_EQ(window.min_height, 480.0);
    EXPECT_TRUE(window.center);
    EXPECT_TRUE(window.transparent);
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_EQ(window.background_throttling, BackgroundThrottling::Disabled);

    // Everything else stays at the framework's defaults.
    const WindowConfig defaults;
    // position is checked for being unset instead of against the defaults.
    EXPECT_FALSE(window.position);
    EXPECT_EQ(window.decorations, defaults.decorations);
    EXPECT_EQ(window.resizable, defaults.resizable);
    EXPECT_EQ(window.minimizable, defaults.minimizable);
    EXPECT_EQ(window.maximizable, defaults.maximizable);
    EXPECT_EQ(window.closable, defaults.closable);
    EXPECT_EQ(window.always_on_top, defaults.always_on_top);
    EXPECT_EQ(window.shadow, defaults.shadow);
    EXPECT_EQ(window.visible, defaults.visible);
    EXPECT_EQ(window.focus, defaults.focus);
}

TEST_F(AppContextTest, UpdaterChecksTheProductsManifestWithSignedVersions)
{
    const nlohmann::json& json = context.config.plugins.at("updater");
    auto settings = parse_updater_settings(json);
    // The error text is streamed so that a parse failure says why it failed.
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings->endpoints, std::vector<std::string>{std::string(UPDATE_ENDPOINT)});
    EXPECT_EQ(settings->pubkey, UPDATER_PUBLIC_KEY);
    EXPECT_TRUE(settings->require_signed_version);
    // The install mode is compared on the raw plugin JSON, not through the parsed settings.
    EXPECT_EQ(json.at("windows"), (nlohmann::json{{"installMode", "passive"}}));

    // Only the scheme and path of the endpoint are checked here; its host is not.
    auto endpoint = parse_url(UPDATE_ENDPOINT);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->scheme(), "https");
    EXPECT_EQ(endpoint->pathname(), "/updates/latest.json");
}

// Decodes standard base64 with OpenSSL's EVP_DecodeBlock, which writes 3 bytes for every 4 input
// characters, padding included, and returns that count or a negative value on bad input. The
// buffer is sized text.size() / 4 * 3 up front. For example, a 4-character input ending in one '='
// gives 3 bytes, which are cut to 2. On failure it returns an empty string, and the callers'
// prefix and size checks then fail on it.
std::string base64_decode(std::string_view text)
{
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so one or two bytes are removed according to
    // the trailing '=' signs of the input.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// The key is a minisign public-key file: a comment naming the key id, then "Ed", the same id
// (little-endian) and a 32-byte Ed25519 key, in base64.
TEST(UpdaterPublicKey, IsAMinisignPublicKeyFile)
{
    EXPECT_EQ(UPDATER_PUBLIC_KEY.size(), 152u);
    const std::string file = base64_decode(UPDATER_PUBLIC_KEY);
    const std::string comment_prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(file.starts_with(comment_prefix)) << file;
    std::size_t newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // The id text runs from the end of the fixed prefix up to the first newline.
    const std::string id_hex = file.substr(comment_prefix.size(), newline - comment_prefix.size());
    const std::string key_line = file.substr(newline + 1);
    // The second line must end in a newline, which is stripped before the inner decode.
    ASSERT_TRUE(key_line.ends_with("\n"));
    const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
    // 42 bytes is 2 for the "Ed" tag, 8 for the key id and 32 for the key, so the id occupies
    // bytes 2 through 9.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id_from_key;
    // Walks the id bytes from index 9 down to 2 because they are stored little-endian, printing
    // each as two upper-case hex digits. The 16 characters built this way must equal the comment's
    // id exactly, case included. For example, stored bytes 01 02 at indexes 2 and 3 end the string
    // as "0201".
    for (int i = 9; i >= 2; --i) {
        char digits[3];
        // digits holds the two hex characters plus the terminator that snprintf writes.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(key[i]));
        id_from_key += digits;
    }
    EXPECT_EQ(id_hex, id_from_key);
}

TEST_F(AppContextTest, PackageVersionIsTheSemanticVersion)
{
    const PackageInfo& info = context.package_info;
    EXPECT_EQ(info.name, "Tovan");
    EXPECT_EQ(info.package_name, "tovan-desktop");
    EXPECT_EQ(info.description, "Tovan desktop app: runs the Tovan Studio on 127.0.0.1:4317 and shows it in a native "
                                "window.");
    EXPECT_FALSE(info.authors.empty());
    // The version string must parse as a semantic version and equal 0.1.12 with both trailing
    // parts empty, not just match as text.
    auto version = parse_semver(info.version);
    ASSERT_TRUE(version.ok()) << version.error();
    EXPECT_EQ(*version, (SemVer{0, 1, 12, {}, {}}));
    EXPECT_EQ(info.version, "0.1.12");
}

TEST_F(AppContextTest, CarriesThePagesIconAndPermissionTables)
{
    // The test stops here if the asset handle is empty, because the lines below dereference it.
    ASSERT_TRUE(context.assets);
    std::set<std::string> paths;
    // Only the keys are collected, into a set, so the comparison ignores the map's iteration
    // order.
    for (const auto& [path, asset] : context.assets->assets) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"/icon.png", "/index.html", "/splash.css", "/splash.js"}));
    // These are the hashes the splash assets compute; the framework test below expects the first
    // one to appear in the served policy.
    EXPECT_EQ(context.assets->script_hashes, splash_assets().script_hashes);

    EXPECT_EQ(context.default_window_icon, default_window_icon());
    // The counts pin the size of the compiled permission tables; adding or removing a manifest, an
    // app permission or a grant makes them fail until updated.
    EXPECT_EQ(context.manifests.size(), 14u);
    EXPECT_EQ(context.manifests.at("__app-acl__").permissions.size(), 60u);
    EXPECT_EQ(context.grants.allow.size(), 122u);
    // No deny rules are compiled into the grants.
    EXPECT_TRUE(context.grants.deny.empty());
}

// Every command the gateway answers is one the permission tables know, and no other.
TEST(ProductCommands, GatewayAndPermissionTablesNameTheSameCommands)
{
    // Names go into sets, so duplicates collapse and order is ignored; the two sets must be equal
    // in both directions.
    std::set<std::string> gateway;
    for (const CommandEntry& entry : command_table()) gateway.insert(std::string(entry.name));
    EXPECT_EQ(gateway, std::set<std::string>(APP_COMMANDS.begin(), APP_COMMANDS.end()));
}

// The context on the framework: the main window is not opened by the framework, the splash
// page is served with its script hash in the policy, and the compiled grants decide calls.
TEST_F(AppContextTest, FrameworkServesThePagesAndChecksCallsWithIt)
{
    // The raw pointer is taken before the backend is moved into the app, so the test can still
    // drive the fake afterwards; the app owns it from then on.
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend* fake = backend.get();
    // The handler resolves each call with its own command name, so a resolved reply equal to the
    // name shows that the call passed the ACL and reached the handler.
    auto built = AppBuilder()
                     .command_handler([](CommandCall& call) { return call.reply.resolve(call.name); })
                     .build(std::move(context), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(built->start({}).ok());
    // No window exists after start, because the main window's entry has create set to false.
    EXPECT_TRUE(fake->window_labels().empty());

    auto page = fake->request_asset("/index.html");
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string hash = splash_assets().script_hashes.at(0);
    // The served policy differs from the configured one: the splash script's hash is inserted
    // after script-src 'self'.
    EXPECT_EQ(page->content_security_policy, "default-src 'self'; script-src 'self' " + hash +
                                                 "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");

    const std::string studio = "http://127.0.0.1:4317/";
    // Each case gives the calling window label, the page URL, the command, and whether the grants
    // let it through. The Studio page may notify but may neither open the panel nor call window
    // commands. The built-in splash page may ask for the window title, and the panel page may open
    // the panel.
    struct Case {
        const char* window;
        std::string page;
        const char* command;
        bool allowed;
    } cases[] = {
        {"main", studio, "tovan_notify", true},
        {"main", studio, "tovan_panel_open", false},
        {"main", "tovan://localhost/index.html", "plugin:window|title", true},
        {"main", studio, "plugin:window|title", false},
        {"panel", studio + "panel", "tovan_panel_open", true},
    };
    for (const auto& c : cases) {
        // Every call must produce a reply, whether allowed or refused; only the reply's kind and
        // value differ.
        auto reply = fake->call_command(c.window, c.page, c.command, CommandArgs::from_json({}));
        ASSERT_TRUE(reply.ok()) << reply.error();
        // A refusal is a rejected reply carrying the ACL sentence with the command name; an
        // allowed call resolves with the name the handler echoes.
        nlohmann::json expected = c.allowed
                                      ? nlohmann::json(c.command)
                                      : nlohmann::json("Command " + std::string(c.command) + " not allowed by ACL");
        EXPECT_EQ(reply->kind, c.allowed ? PageReplyKind::Resolved : PageReplyKind::Rejected)
            << c.window << " " << c.command;
        EXPECT_EQ(reply->value, expected) << c.window << " " << c.command;
    }
}

} // namespace
} // namespace tovan

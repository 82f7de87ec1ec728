#include "framework/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace tovan {
namespace {

const std::vector<std::string> STUDIO_4317 = {"http://127.0.0.1:4317/*", "http://localhost:4317/*"};

PermissionManifests manifests_with_app_commands(std::initializer_list<std::string_view> commands)
{
    PermissionManifests manifests = framework_manifests();
    PermissionManifest app;
    for (auto command : commands) {
        auto [allow, deny] = command_permission_entries(command);
        app.permissions.emplace(allow.identifier, allow);
        app.permissions.emplace(deny.identifier, deny);
    }
    manifests.emplace(APP_MANIFEST, std::move(app));
    return manifests;
}

// A small application: the main window may call three commands and the core defaults, the
// panel two commands, each from its built-in pages and the Studio on port 4317.
class StudioAcl : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Capability capabilities[] = {
            {"main",
             {"main"},
             STUDIO_4317,
             true,
             {"allow-tovan-notify", "allow-tovan-confirm-decision", "allow-tovan-pick-folder"}},
            {"main-core", {"main"}, {}, true, {"core:default"}},
            {"panel", {"panel"}, STUDIO_4317, true, {"allow-tovan-panel-open", "allow-tovan-confirm-decision"}},
        };
        for (const auto& capability : capabilities)
            ASSERT_TRUE(authority.add_capability(capability).ok()) << capability.identifier;
    }

    // "" when allowed, the refusal text otherwise.
    std::string answer(std::string_view window, const CallContext& context, std::string_view command)
    {
        auto status = authority.check(command, window, context);
        return status.ok() ? std::string() : status.error();
    }

    PermissionAuthority authority{manifests_with_app_commands({"tovan_notify", "tovan_confirm_decision",
                                                               "tovan_pick_folder", "tovan_panel_open"}),
                                  {}};
};

TEST_F(StudioAcl, ChecksWindowPageAndCommand)
{
    const auto local = CallContext::local();
    auto remote = [](const char* url) { return CallContext::remote(url); };
    struct Case {
        const char* window;
        CallContext context;
        const char* command;
        bool allowed;
    } cases[] = {
        {"main", local, "tovan_notify", true},
        {"main", remote("http://127.0.0.1:4317/"), "tovan_notify", true},
        {"main", remote("http://localhost:4317/?launch=abc"), "tovan_notify", true},
        {"main", remote("http://localhost:4317/tasks/7?x=1#top"), "tovan_pick_folder", true},
        {"main", remote("HTTP://LOCALHOST:4317/x"), "tovan_notify", true},
        {"main", remote("http://127.1:4317/"), "tovan_notify", true},
        {"main", remote("http://0x7f.0.0.1:4317/"), "tovan_notify", true},
        {"main", remote("https://127.0.0.1:4317/"), "tovan_notify", false},
        {"main", remote("https://localhost:4317/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.1:4318/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.1:43170/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.1/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.2:4317/"), "tovan_notify", false},
        {"main", remote("http://[::1]:4317/"), "tovan_notify", false},
        {"main", remote("http://localhost.:4317/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.1:4317@evil.example/"), "tovan_notify", false},
        {"main", remote("http://127.0.0.1:4317.evil.example/"), "tovan_notify", false},
        {"main", remote("http://localhost:4317.evil.example:4317/"), "tovan_notify", false},
        {"main", remote("http://evil.example@127.0.0.1:4317/"), "tovan_notify", false},
        {"main", remote("http://user:pw@localhost:4317/"), "tovan_notify", false},
        {"main", remote("ws://127.0.0.1:4317/"), "tovan_notify", false},
        {"main", remote("tovan://localhost/index.html"), "tovan_notify", false},
        {"main", remote("127.0.0.1:4317"), "tovan_notify", false},
        {"main", remote(""), "tovan_notify", false},
        {"main", remote("http://127.0.0.1:4317/"), "tovan_panel_open", false},
        {"main", local, "tovan_panel_open", false},
        {"panel", remote("http://127.0.0.1:4317/panel"), "tovan_panel_open", true},
        {"panel", remote("http://localhost:4317/panel"), "tovan_confirm_decision", true},
        {"panel", local, "tovan_confirm_decision", true},
        {"panel", remote("http://127.0.0.1:4317/panel"), "tovan_notify", false},
        {"popup-1", remote("http://127.0.0.1:4317/"), "tovan_notify", false},
        {"popup-1", local, "tovan_notify", false},
        {"Main", local, "tovan_notify", false},
        {"main ", local, "tovan_notify", false},
        {"main", local, "plugin:window|title", true},
        {"main", local, "plugin:app|version", true},
        {"main", remote("http://127.0.0.1:4317/"), "plugin:window|title", false},
        {"panel", local, "plugin:window|title", false},
        {"main", local, "plugin:notification|notify", false},
        {"main", local, "plugin:global-shortcut|register", false},
        {"main", local, "plugin:updater|check", false},
        {"main", local, "TOVAN_NOTIFY", false},
        {"main", local, "tovan_notify ", false},
        {"main", local, "tovan_notif", false},
        {"main", local, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " at " + (c.context.is_local() ? "<local>" : c.context.page_url()) +
                     " calling " + c.command);
        std::string expected = c.allowed ? "" : "Command " + std::string(c.command) + " not allowed by ACL";
        EXPECT_EQ(answer(c.window, c.context, c.command), expected);
    }
}

TEST_F(StudioAcl, GrantsKeepTheOrderOfCapabilitiesAndPatterns)
{
    const auto table = authority.table();
    ASSERT_TRUE(table.allow.contains("tovan_confirm_decision"));
    const auto& grants = table.allow.at("tovan_confirm_decision");
    std::vector<std::string> described;
    for (const auto& grant : grants) {
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_TRUE(grant.webviews.empty());
        described.push_back(grant.windows[0] + " " + (grant.remote ? grant.remote->text() : "local"));
    }
    EXPECT_EQ(described, (std::vector<std::string>{"main local", "main http://127.0.0.1:4317/*",
                                                   "main http://localhost:4317/*", "panel local",
                                                   "panel http://127.0.0.1:4317/*", "panel http://localhost:4317/*"}));
    EXPECT_TRUE(table.deny.empty());
}

TEST_F(StudioAcl, AddedCapabilityGrantsAnotherPortAndKeepsTheFirst)
{
    const auto on_5000 = CallContext::remote("http://127.0.0.1:5000/");
    EXPECT_FALSE(authority.check("tovan_notify", "main", on_5000).ok());

    ASSERT_TRUE(
        authority
            .add_capability(
                {"studio-notify-127.0.0.1-5000", {"main"}, {"http://127.0.0.1:5000/*"}, true, {"allow-tovan-notify"}})
            .ok());
    EXPECT_TRUE(authority.check("tovan_notify", "main", on_5000).ok());
    EXPECT_TRUE(authority.check("tovan_notify", "main", CallContext::remote("http://127.0.0.1:4317/")).ok());
    EXPECT_FALSE(authority.check("tovan_notify", "main", CallContext::remote("http://localhost:5000/")).ok());
    EXPECT_FALSE(authority.check("tovan_notify", "panel", on_5000).ok());
    EXPECT_FALSE(authority.check("tovan_pick_folder", "main", on_5000).ok());
}

TEST_F(StudioAcl, PermissionIdentifiersMayNameTheirManifest)
{
    ASSERT_TRUE(
        authority
            .add_capability({"qualified",
                             {"panel"},
                             {"http://localhost:6000/*"},
                             false,
                             {"__app-acl__:allow-tovan-pick-folder", "core:window:allow-title", "core:path:default"}})
            .ok());
    const auto page = CallContext::remote("http://localhost:6000/panel");
    for (auto command : {"tovan_pick_folder", "plugin:window|title", "plugin:path|join"})
        EXPECT_TRUE(authority.check(command, "panel", page).ok()) << command;
    EXPECT_FALSE(authority.check("plugin:window|theme", "panel", page).ok());
    EXPECT_FALSE(authority.check("tovan_pick_folder", "panel", CallContext::local()).ok());
}

TEST_F(StudioAcl, FailedAdditionChangesNothing)
{
    const auto on_6000 = CallContext::remote("http://127.0.0.1:6000/");
    struct Case {
        Capability capability;
        const char* error;
    } cases[] = {
        {{"unknown", {"main"}, {"http://127.0.0.1:6000/*"}, true, {"allow-tovan-notify", "allow-tovan-nope"}},
         "Capability unknown names the unknown permission allow-tovan-nope"},
        {{"unknown-manifest", {"main"}, {"http://127.0.0.1:6000/*"}, false, {"allow-tovan-notify", "nope:default"}},
         "Capability unknown-manifest names the unknown permission nope:default"},
        {{"empty-manifest",
          {"main"},
          {"http://127.0.0.1:6000/*"},
          false,
          {"allow-tovan-notify", "notification:default"}},
         "Capability empty-manifest names the unknown permission notification:default"},
        {{"windowless", {}, {"http://127.0.0.1:6000/*"}, true, {"allow-tovan-notify"}},
         "Capability windowless names no window"},
        {{"nowhere", {"main"}, {}, false, {"allow-tovan-notify"}},
         "Capability nowhere grants neither built-in pages nor remote pages"},
        {{"bad-pattern",
          {"main"},
          {"http://127.0.0.1:6000/*", "http://127.0.0.1:6000/"},
          false,
          {"allow-tovan-notify"}},
         "Capability bad-pattern has an invalid remote URL pattern: http://127.0.0.1:6000/ does not end in the "
         "path /*"},
    };
    const auto before = authority.table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability.identifier);
        auto status = authority.add_capability(c.capability);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_FALSE(authority.check("tovan_notify", "main", on_6000).ok());
    }
    const auto after = authority.table();
    EXPECT_EQ(after.allow.size(), before.allow.size());
    EXPECT_EQ(after.allow.at("tovan_notify").size(), before.allow.at("tovan_notify").size());
}

TEST(RemoteUrlPattern, AcceptsOnlySchemeHostAndPortWithAnyPath)
{
    struct Case {
        const char* pattern;
        const char* error; // nullptr when the pattern is valid
    } cases[] = {
        {"http://127.0.0.1:4317/*", nullptr},
        {"http://localhost/*", nullptr},
        {"https://studio.example/*", nullptr},
        {"http://127.0.0.1:4317/", "http://127.0.0.1:4317/ does not end in the path /*"},
        {"http://127.0.0.1:4317", "http://127.0.0.1:4317 does not end in the path /*"},
        {"http://127.0.0.1:4317/app/*", "http://127.0.0.1:4317/app/* does not end in the path /*"},
        {"http://127.0.0.1:4317/*?q", "http://127.0.0.1:4317/*?q does not end in the path /*"},
        {"http://127.0.0.1:4317/*#f", "http://127.0.0.1:4317/*#f does not end in the path /*"},
        {"http://user@127.0.0.1:4317/*", "http://user@127.0.0.1:4317/* carries a user name or password"},
        {"ftp://127.0.0.1/*", "ftp://127.0.0.1/* is not an http or https pattern"},
        {"tovan://localhost/*", "tovan://localhost/* is not an http or https pattern"},
        {"127.0.0.1:4317/*", "127.0.0.1:4317/* is not a URL"},
        {"http://[::1/*", "http://[::1/* is not a URL"},
        {"*", "* is not a URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto pattern = RemoteUrlPattern::parse(c.pattern);
        if (!c.error) {
            ASSERT_TRUE(pattern.ok()) << pattern.error();
            EXPECT_EQ(pattern->text(), c.pattern);
        } else {
            ASSERT_FALSE(pattern.ok());
            EXPECT_EQ(pattern.error(), c.error);
        }
    }
}

TEST(PermissionAuthority, DenyWinsOverAllow)
{
    PermissionAuthority authority(manifests_with_app_commands({"tovan_notify"}), {});
    ASSERT_TRUE(authority.add_capability({"allow", {"main"}, STUDIO_4317, true, {"allow-tovan-notify"}}).ok());
    ASSERT_TRUE(
        authority.add_capability({"deny", {"main"}, {"http://127.0.0.1:4317/*"}, false, {"deny-tovan-notify"}}).ok());
    EXPECT_TRUE(authority.check("tovan_notify", "main", CallContext::local()).ok());
    EXPECT_TRUE(authority.check("tovan_notify", "main", CallContext::remote("http://localhost:4317/")).ok());
    auto denied = authority.check("tovan_notify", "main", CallContext::remote("http://127.0.0.1:4317/"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "Command tovan_notify not allowed by ACL");
}

TEST(PermissionAuthority, SetsResolveWithinTheirManifestAndCyclesAreRefused)
{
    PermissionManifests manifests = manifests_with_app_commands({"tovan_notify"});
    PermissionManifest extra;
    extra.permissions.emplace("allow-tovan-notify", PermissionEntry{"allow-tovan-notify", {"extra_notify"}, {}});
    extra.sets.emplace("bundle", PermissionSet{"bundle", {"allow-tovan-notify", "__app-acl__:allow-tovan-notify"}});
    extra.sets.emplace("loop", PermissionSet{"loop", {"again"}});
    extra.sets.emplace("again", PermissionSet{"again", {"loop"}});
    manifests.emplace("extra", std::move(extra));
    PermissionAuthority authority(std::move(manifests), {});

    ASSERT_TRUE(authority.add_capability({"bundle", {"main"}, {}, true, {"extra:bundle"}}).ok());
    EXPECT_TRUE(authority.check("extra_notify", "main", CallContext::local()).ok());
    EXPECT_TRUE(authority.check("tovan_notify", "main", CallContext::local()).ok());

    auto looped = authority.add_capability({"looped", {"main"}, {}, true, {"extra:loop"}});
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), "Capability looped names the permission extra:loop, whose sets nest too deeply");
}

TEST(PermissionAuthority, ChecksRunWhileCapabilitiesAreAdded)
{
    constexpr int PORTS = 40;
    constexpr int FIRST_PORT = 5001;
    PermissionAuthority authority(manifests_with_app_commands({"tovan_notify"}), {});
    ASSERT_TRUE(authority.add_capability({"main", {"main"}, STUDIO_4317, true, {"allow-tovan-notify"}}).ok());
    auto page_on = [](int port) { return CallContext::remote("http://127.0.0.1:" + std::to_string(port) + "/"); };

    std::atomic<bool> adding_done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
        checkers.emplace_back([&, t] {
            do {
                if (!authority.check("tovan_notify", "main", page_on(4317)).ok()) ++failures;
                (void)authority.check("tovan_notify", "main", page_on(FIRST_PORT + t));
            } while (!adding_done.load());
        });
    }
    for (int port = FIRST_PORT; port < FIRST_PORT + PORTS; ++port) {
        std::string pattern = "http://127.0.0.1:" + std::to_string(port) + "/*";
        auto added = authority.add_capability({pattern, {"main"}, {pattern}, false, {"allow-tovan-notify"}});
        EXPECT_TRUE(added.ok()) << added.error();
    }
    adding_done = true;
    for (auto& checker : checkers) checker.join();
    EXPECT_EQ(failures.load(), 0);
    for (int port = FIRST_PORT; port < FIRST_PORT + PORTS; ++port)
        EXPECT_TRUE(authority.check("tovan_notify", "main", page_on(port)).ok()) << port;
}

TEST(CallContext, BuiltInPagesAreLocalAndEverythingElseRemote)
{
    struct Case {
        const char* url;
        bool local;
    } cases[] = {
        {"tovan://localhost/index.html", true},
        {"tovan://localhost/index.html?retry=1&t=1700000000000", true},
        {"tovan://localhost/", true},
        {"TOVAN://localhost/splash.js", true},
        {"tovan://localhost:8080/index.html", false},
        {"tovan://user@localhost/index.html", false},
        {"tovan://evil.example/index.html", false},
        {"tovan://localhost.evil.example/index.html", false},
        {"tovan:localhost/index.html", false},
        {"http://localhost/index.html", false},
        {"http://tovan.localhost/index.html", false},
        {"https://tovan.localhost/index.html", false},
        {"http://127.0.0.1:4317/", false},
        {"about:blank", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto context = CallContext::for_page(c.url);
        EXPECT_EQ(context.is_local(), c.local);
        EXPECT_EQ(context.page_url(), c.url);
        // The URL is parsed once, built-in page or not, and kept for whoever handles the call.
        EXPECT_EQ(context.page() != nullptr, std::string_view(c.url) != "not a url");
        EXPECT_EQ(context.shared_page().get(), context.page());
    }
}

TEST(CommandPermissions, AllowAndDenyEntriesForOneCommand)
{
    auto [allow, deny] = command_permission_entries("tovan_voice_model_get");
    EXPECT_EQ(allow.identifier, "allow-tovan-voice-model-get");
    EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{"tovan_voice_model_get"});
    EXPECT_TRUE(allow.commands_denied.empty());
    EXPECT_EQ(deny.identifier, "deny-tovan-voice-model-get");
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{"tovan_voice_model_get"});
    EXPECT_TRUE(deny.commands_allowed.empty());
}

TEST(FrameworkManifests, CoreDefaultsGrantTheCoreCommandsToTheirWindowOnly)
{
    const auto manifests = framework_manifests();
    for (auto name : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
                      "core:tray", "core:webview", "core:window", "global-shortcut", "notification", "updater"})
        EXPECT_TRUE(manifests.contains(name)) << name;
    EXPECT_EQ(manifests.size(), 13u);
    for (auto facility : {"global-shortcut", "notification", "updater"}) {
        EXPECT_TRUE(manifests.at(facility).permissions.empty()) << facility;
        EXPECT_FALSE(manifests.at(facility).default_set.has_value()) << facility;
    }

    CommandGrantTable table;
    ASSERT_TRUE(merge_capability(table, manifests, {"core", {"main"}, {}, true, {"core:default"}}).ok());
    const std::set<std::string> modules = {"app",       "event", "image",   "menu",  "path",
                                           "resources", "tray",  "webview", "window"};
    std::set<std::string> modules_seen;
    for (const auto& [command, grants] : table.allow) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(command.starts_with("plugin:"));
        auto bar = command.find('|');
        ASSERT_NE(bar, std::string::npos);
        std::string module = command.substr(7, bar - 7);
        EXPECT_TRUE(modules.contains(module));
        modules_seen.insert(module);
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_FALSE(grants[0].remote.has_value());
    }
    EXPECT_EQ(modules_seen, modules);
    EXPECT_EQ(table.allow.size(), 92u);
    for (auto command :
         {"plugin:app|version", "plugin:event|emit_to", "plugin:image|rgba", "plugin:menu|set_as_help_menu_for_nsapp",
          "plugin:path|resolve_directory", "plugin:resources|close", "plugin:tray|set_icon_with_as_template",
          "plugin:webview|internal_toggle_devtools", "plugin:window|title"})
        EXPECT_TRUE(table.allow.contains(command)) << command;
}

} // namespace
} // namespace tovan

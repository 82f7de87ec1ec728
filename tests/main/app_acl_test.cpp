/*
 * Checks the permission data for the app's own commands and for the framework's core commands,
 * together with the `PermissionAuthority` answers built from them. `OWN_COMMANDS` is the expected
 * table: each command name and the windows that may call it. The tests compare the manifest, the
 * compiled grant table and live `check` answers against it. Calls are checked for the compiled
 * Studio port 4317 and, after `add_studio_port_grants`, for port 5000, with `shared_port_cases`
 * holding the answers that must not change between the two.
 */
#include "main/app_acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovan {
namespace {

// Which window may call each own command.
struct OwnCommand {
    // Command name exactly as pages call it, with underscores; the tests derive the dashed
    // permission names from it.
    const char* name;
    // True when the "main" window may call the command.
    bool main;
    // True when the "panel" window may call the command.
    bool panel;
};
// 30 commands. Only `tovan_panel_hide` and `tovan_panel_open` are panel-only;
// `tovan_confirm_decision`, `tovan_shortcut_state` and `tovan_window_theme` are allowed in both
// windows.
constexpr OwnCommand OWN_COMMANDS[] = {
    {"tovan_confirm_decision", true, true}, {"tovan_confirm_set", true, false},
    {"tovan_confirm_state", true, false},   {"tovan_notify", true, false},
    {"tovan_notify_decision", true, false}, {"tovan_notify_enable", true, false},
    {"tovan_notify_settings", true, false}, {"tovan_notify_state", true, false},
    {"tovan_panel_hide", false, true},      {"tovan_panel_open", false, true},
    {"tovan_pick_folder", true, false},     {"tovan_shortcut_set", true, false},
    {"tovan_shortcut_state", true, true},   {"tovan_tray_state", true, false},
    {"tovan_update_check", true, false},    {"tovan_update_download", true, false},
    {"tovan_update_install", true, false},  {"tovan_update_later", true, false},
    {"tovan_update_state", true, false},    {"tovan_voice_cancel", true, false},
    {"tovan_voice_config", true, false},    {"tovan_voice_model_get", true, false},
    {"tovan_voice_quiet", true, false},     {"tovan_voice_settings", true, false},
    {"tovan_voice_speak", true, false},     {"tovan_voice_start", true, false},
    {"tovan_voice_state", true, false},     {"tovan_voice_stop", true, false},
    {"tovan_voice_tts_get", true, false},   {"tovan_window_theme", true, true},
};

// A grant as (window, page pattern or "local").
using GrantView = std::pair<std::string, std::string>;

// Flattens each grant to (window, remote pattern or "local"), and flags any grant naming more or
// fewer than one window or any webview. An empty window list still yields an entry with "" so the
// comparison goes on.
std::vector<GrantView> view(const std::vector<CommandGrant>& grants)
{
    std::vector<GrantView> out;
    for (const auto& grant : grants) {
        EXPECT_EQ(grant.windows.size(), 1u);
        EXPECT_TRUE(grant.webviews.empty());
        out.emplace_back(grant.windows.empty() ? "" : grant.windows.front(),
                         grant.remote ? grant.remote->text() : "local");
    }
    return out;
}

// Each command needs exactly one allow and one deny entry, so 30 commands give 60 permissions. The
// names dash the command name, for example `tovan_voice_model_get` becomes
// `allow-tovan-voice-model-get`. `at` throws, failing the test, when an entry is missing.
TEST(AppAcl, OwnManifestHasAllowAndDenyForEveryCommandOnly)
{
    PermissionManifest manifest = app_acl_manifest();
    EXPECT_FALSE(manifest.default_set);
    EXPECT_TRUE(manifest.sets.empty());
    ASSERT_EQ(manifest.permissions.size(), 2 * std::size(OWN_COMMANDS));
    for (const auto& command : OWN_COMMANDS) {
        std::string dashed = command.name;
        std::ranges::replace(dashed, '_', '-');
        const PermissionEntry& allow = manifest.permissions.at("allow-" + dashed);
        const PermissionEntry& deny = manifest.permissions.at("deny-" + dashed);
        EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{command.name});
        EXPECT_TRUE(allow.commands_denied.empty());
        EXPECT_EQ(deny.commands_denied, std::vector<std::string>{command.name});
        EXPECT_TRUE(deny.commands_allowed.empty());
    }
    EXPECT_TRUE(manifest.permissions.contains("allow-tovan-voice-model-get"));
}

// The framework's core modules plus three plugins and `__app-acl__`, 14 manifests in all. Any
// manifest added or dropped changes this set.
TEST(AppAcl, ManifestsAreTheFrameworksAndTheOwn)
{
    std::set<std::string> names;
    for (const auto& [name, manifest] : app_permission_manifests()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "global-shortcut", "notification", "updater"}));
}

TEST(AppAcl, CompiledOwnGrantsAreLocalThenTheStudiosAddressPerWindow)
{
    const CommandGrantTable table = compiled_command_grants();
    EXPECT_TRUE(table.deny.empty());
    for (const auto& command : OWN_COMMANDS) {
        std::vector<GrantView> expected;
        for (auto [window, granted] : {std::pair{"main", command.main}, {"panel", command.panel}}) {
            if (!granted) continue;
            expected.insert(expected.end(), {{window, "local"}, {window, "http://127.0.0.1:4317/*"}});
        }
        auto found = table.allow.find(command.name);
        ASSERT_NE(found, table.allow.end()) << command.name;
        EXPECT_EQ(view(found->second), expected) << command.name;
    }
}

// Names starting "plugin:" are core commands; every other name is counted as an own command. The
// per-module counts add up to 92, and with the 30 own commands the table holds 122 entries.
TEST(AppAcl, CompiledCoreGrantsAreTheMainWindowsBuiltInPagesOnly)
{
    const CommandGrantTable table = compiled_command_grants();
    const std::map<std::string, std::size_t> expected_per_module = {
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    std::map<std::string, std::size_t> per_module;
    std::set<std::string> own;
    for (const auto& [name, grants] : table.allow) {
        if (!name.starts_with("plugin:")) {
            own.insert(name);
            continue;
        }
        std::size_t bar = name.find('|');
        ASSERT_NE(bar, std::string::npos) << name;
        // "plugin:" is 7 characters, so for "plugin:window|title" the bar is at 13 and the module
        // is `substr(7, 6)`, "window".
        ++per_module[name.substr(7, bar - 7)];
        EXPECT_EQ(view(grants), (std::vector<GrantView>{{"main", "local"}})) << name;
    }
    EXPECT_EQ(per_module, expected_per_module);
    EXPECT_EQ(own.size(), std::size(OWN_COMMANDS));
    EXPECT_EQ(table.allow.size(), 122u);
    for (const char* core : {"plugin:window|title", "plugin:path|resolve_directory",
                             "plugin:menu|set_as_help_menu_for_nsapp", "plugin:resources|close"})
        EXPECT_TRUE(table.allow.contains(core)) << core;
}

// The refusal text for a call, or "" when it is allowed.
std::string answer(const PermissionAuthority& authority, std::string_view window, std::optional<std::string> page,
                   std::string_view command)
{
    // No page means a built-in page, checked as a local call. Otherwise the page's URL is the
    // remote origin checked against the patterns.
    auto context = page ? CallContext::remote(*page) : CallContext::local();
    auto status = authority.check(command, window, context);
    return status.ok() ? std::string() : status.error();
}

struct CallCase {
    const char* window;
    std::optional<std::string> page; // none: a built-in page
    const char* command;
    bool allowed;
};

void expect_answers(const PermissionAuthority& authority, const std::vector<CallCase>& cases)
{
    for (const auto& c : cases) {
        // A refusal must match this exact text, so a refusal for any other reason also fails the
        // case.
        std::string expected = c.allowed ? std::string() : "Command " + std::string(c.command) + " not allowed by ACL";
        EXPECT_EQ(answer(authority, c.window, c.page, c.command), expected)
            << c.window << " " << c.page.value_or("(built-in page)") << " " << c.command;
    }
}

// Calls whose answer is the same whatever port the Studio runs on.
std::vector<CallCase> shared_port_cases()
{
    const std::optional<std::string> local;
    return {
        {"main", local, "tovan_notify", true},
        {"main", "http://127.0.0.1:4317/", "tovan_notify", true},
        {"main", "http://127.0.0.1:4317/?launch=abc", "tovan_voice_start", true},
        {"main", "http://127.0.0.1:4317/tasks/7#top", "tovan_pick_folder", true},
        {"main", "http://0x7f.1:4317/", "tovan_notify", true}, // the parser reads it as 127.0.0.1
        {"main", "http://2130706433:4317/", "tovan_notify", true},
        // Other names of the loopback may reach another program on the Studio's port.
        {"main", "http://localhost:4317/?launch=abc", "tovan_voice_start", false},
        {"main", "http://LOCALHOST:4317/", "tovan_notify", false},
        {"main", "http://localhost.:4317/", "tovan_notify", false},
        {"main", "http://[::1]:4317/", "tovan_pick_folder", false},
        {"panel", "http://localhost:4317/panel", "tovan_panel_hide", false},
        {"main", "http://127.0.0.1:4317/", "tovan_panel_open", false},
        {"main", "http://localhost:4317/", "tovan_panel_hide", false},
        {"main", local, "tovan_panel_open", false},
        {"main", "http://127.0.0.1:4317/", "tovan_confirm_decision", true},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_panel_open", true},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_panel_hide", true},
        {"panel", local, "tovan_shortcut_state", true},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_confirm_decision", true},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_window_theme", true},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_notify", false},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_voice_start", false},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_update_check", false},
        {"panel", "http://127.0.0.1:4317/panel", "tovan_shortcut_set", false},
        {"popup-1", "http://127.0.0.1:4317/", "tovan_notify", false},
        {"popup-1", "http://127.0.0.1:4317/", "tovan_confirm_decision", false},
        {"popup-1", local, "plugin:window|title", false},
        {"main", "https://127.0.0.1:4317/", "tovan_notify", false},
        {"main", "https://localhost:4317/", "tovan_notify", false},
        {"main", "http://example.com:4317/", "tovan_notify", false},
        {"main", "http://127.0.0.2:4317/", "tovan_notify", false},
        {"main", "http://127.0.0.1:4318/", "tovan_notify", false},
        {"main", "http://127.0.0.1/", "tovan_notify", false},
        {"main", "http://localhost:9000/", "tovan_notify", false},
        {"main", local, "plugin:window|title", true},
        {"main", local, "plugin:event|listen", true},
        {"main", "http://127.0.0.1:4317/", "plugin:window|title", false},
        {"panel", local, "plugin:window|title", false},
        {"main", local, "plugin:notification|notify", false},
        {"main", local, "plugin:global-shortcut|register", false},
        {"main", local, "plugin:updater|check", false},
        {"main", local, "tovan_unknown", false},
        {"main", local, "TOVAN_NOTIFY", false},
    };
}

// Without extra capabilities, port 5000 is refused even for the literal loopback address.
TEST(AppAcl, CompiledTableAnswersCalls)
{
    PermissionAuthority authority(app_permission_manifests(), compiled_command_grants());
    std::vector<CallCase> cases = shared_port_cases();
    cases.push_back({"main", "http://127.0.0.1:5000/", "tovan_notify", false});
    cases.push_back({"panel", "http://localhost:5000/panel", "tovan_panel_open", false});
    expect_answers(authority, cases);
}

// Port 4317 is already in the compiled grants, so the callback must never run.
TEST(AppAcl, SharedStudioPortAddsNothing)
{
    int added = 0;
    auto status = add_studio_port_grants(4317, [&](const Capability&) -> Status {
        ++added;
        return {};
    });
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(added, 0);
}

TEST(AppAcl, OtherStudioPortAddsSixCapabilitiesInOrder)
{
    std::vector<Capability> added;
    auto status = add_studio_port_grants(5000, [&](const Capability& capability) -> Status {
        added.push_back(capability);
        return {};
    });
    ASSERT_TRUE(status.ok());
    const char* groups[] = {"notify", "voice", "update", "confirm", "desktop", "panel"};
    ASSERT_EQ(added.size(), 6u);
    for (std::size_t i = 0; i < added.size(); ++i) {
        std::string host = "127.0.0.1";
        std::string group = groups[i];
        const Capability& capability = added[i];
        EXPECT_EQ(capability.identifier, "studio-" + group + "-" + host + "-5000");
        EXPECT_EQ(capability.windows, std::vector<std::string>{group == "panel" ? "panel" : "main"});
        EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"http://" + host + ":5000/*"});
        EXPECT_TRUE(capability.local);
    }
    EXPECT_EQ(
        added[1].permissions,
        (std::vector<std::string>{"allow-tovan-voice-state", "allow-tovan-voice-config", "allow-tovan-voice-start",
                                  "allow-tovan-voice-stop", "allow-tovan-voice-cancel", "allow-tovan-voice-speak",
                                  "allow-tovan-voice-quiet", "allow-tovan-voice-settings",
                                  "allow-tovan-voice-model-get", "allow-tovan-voice-tts-get"}));
    EXPECT_EQ(
        added[5].permissions,
        (std::vector<std::string>{"allow-tovan-panel-open", "allow-tovan-panel-hide", "allow-tovan-shortcut-state",
                                  "allow-tovan-confirm-decision", "allow-tovan-window-theme"}));
}

TEST(AppAcl, OtherStudioPortGrantsTheSameCommandsThere)
{
    PermissionAuthority authority(app_permission_manifests(), compiled_command_grants());
    ASSERT_TRUE(add_studio_port_grants(5000, [&](const Capability& capability) {
                    return authority.add_capability(capability);
                }).ok());

    std::vector<CallCase> cases = shared_port_cases();
    for (const auto& command : OWN_COMMANDS) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
            const bool studio = std::string(host) == "127.0.0.1";
            std::string main_page = "http://" + std::string(host) + ":5000/";
            cases.push_back({"main", main_page, command.name, studio && command.main});
            cases.push_back({"panel", main_page + "panel", command.name, studio && command.panel});
        }
        cases.push_back({"popup-2", "http://127.0.0.1:5000/", command.name, false});
    }
    cases.push_back({"main", "https://127.0.0.1:5000/", "tovan_notify", false});
    cases.push_back({"main", "http://127.0.0.1:5001/", "tovan_notify", false});
    cases.push_back({"main", "http://127.0.0.1:5000/", "plugin:window|title", false});
    expect_answers(authority, cases);
}

// The third addition fails, so the fourth through sixth are never tried, and its error text comes
// back unchanged.
TEST(AppAcl, FirstFailedAdditionStopsTheSequence)
{
    std::vector<std::string> tried;
    auto status = add_studio_port_grants(5000, [&](const Capability& capability) -> Status {
        tried.push_back(capability.identifier);
        if (tried.size() == 3) return fail("The permission table is locked.");
        return {};
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "The permission table is locked.");
    EXPECT_EQ(tried, (std::vector<std::string>{"studio-notify-127.0.0.1-5000", "studio-voice-127.0.0.1-5000",
                                               "studio-update-127.0.0.1-5000"}));
}

} // namespace
} // namespace tovan

/*
 * Builds the program's command permissions from one table of command groups. It yields the
 * application's manifest of allow and deny entries, the compiled grant table for the shared Studio
 * port, and run-time capabilities for another Studio port. compiled_command_grants resolves each
 * group against the manifests and ends the program on a failure. studio_port_capabilities repeats
 * the same groups for a different port, and add_studio_port_grants hands them one at a time to an
 * adder.
 */
#include "main/app_acl.h"

#include "base/fatal.h"

#include "sidecar/studio_identity.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovan {

namespace {

// The Studio's commands by group, for one window each. The compiled table and the run-time
// grants for another Studio port are both made from this one list, so they always agree.
struct CommandGroup {
    std::string_view name;
    std::string_view window;
    std::vector<std::string_view> permissions;
};

// Built on the first call as a function-local static and shared by later callers. Some permissions
// appear in two groups for different windows; allow-tovan-shortcut-state, for one, is in desktop
// (main) and in panel (panel).
const std::vector<CommandGroup>& command_groups()
{
    static const std::vector<CommandGroup> groups = {
        {"notify",
         "main",
         {"allow-tovan-notify", "allow-tovan-notify-enable", "allow-tovan-notify-state",
          "allow-tovan-notify-settings"}},
        {"voice",
         "main",
         {"allow-tovan-voice-state", "allow-tovan-voice-config", "allow-tovan-voice-start", "allow-tovan-voice-stop",
          "allow-tovan-voice-cancel", "allow-tovan-voice-speak", "allow-tovan-voice-quiet",
          "allow-tovan-voice-settings", "allow-tovan-voice-model-get", "allow-tovan-voice-tts-get"}},
        {"update",
         "main",
         {"allow-tovan-update-state", "allow-tovan-update-check", "allow-tovan-update-later",
          "allow-tovan-update-download", "allow-tovan-update-install"}},
        {"confirm", "main", {"allow-tovan-confirm-state", "allow-tovan-confirm-decision", "allow-tovan-confirm-set"}},
        {"desktop",
         "main",
         {"allow-tovan-shortcut-state", "allow-tovan-shortcut-set", "allow-tovan-tray-state",
          "allow-tovan-window-theme", "allow-tovan-notify-decision", "allow-tovan-pick-folder"}},
        {"panel",
         "panel",
         {"allow-tovan-panel-open", "allow-tovan-panel-hide", "allow-tovan-shortcut-state",
          "allow-tovan-confirm-decision", "allow-tovan-window-theme"}},
    };
    return groups;
}

// The address whose identity the shell proves. Another name of the loopback ("localhost", which
// may resolve to [::1]) may reach another program on the same port.
constexpr std::string_view STUDIO_HOSTS[] = {"127.0.0.1"};

std::string studio_pattern(std::string_view host, std::uint16_t port)
{
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/*";
}

Capability group_capability(const CommandGroup& group, std::string identifier, std::vector<std::string> remote_urls)
{
    // One capability for one group: the group's window, the given remote URLs, and the group's
    // permissions copied into owned strings.
    return Capability{std::move(identifier),
                      {std::string(group.window)},
                      std::move(remote_urls),
                      true,
                      {group.permissions.begin(), group.permissions.end()}};
}

// The compiled data is fixed; a capability that does not resolve is a defect of the build.
void merge_or_die(CommandGrantTable& table, const PermissionManifests& manifests, const Capability& capability)
{
    // The error text of merge_capability is appended so that the fatal message names what failed
    // to resolve.
    if (auto status = merge_capability(table, manifests, capability); !status)
        fatal_error("Tovan: the compiled command permissions are broken: " + status.error());
}

} // namespace

PermissionManifest app_acl_manifest()
{
    PermissionManifest manifest;
    for (std::string_view command : APP_COMMANDS) {
        // Each command in APP_COMMANDS contributes both its allow and its deny entry, keyed by
        // their identifiers.
        auto [allow, deny] = command_permission_entries(command);
        manifest.permissions.emplace(allow.identifier, allow);
        manifest.permissions.emplace(deny.identifier, deny);
    }
    return manifest;
}

PermissionManifests app_permission_manifests()
{
    PermissionManifests manifests = framework_manifests();
    manifests.emplace(APP_MANIFEST, app_acl_manifest());
    return manifests;
}

CommandGrantTable compiled_command_grants()
{
    // The manifests are built once here and used for every merge below.
    const PermissionManifests manifests = app_permission_manifests();
    std::vector<std::string> shared_studio;
    for (std::string_view host : STUDIO_HOSTS) shared_studio.push_back(studio_pattern(host, SHARED_STUDIO_PORT));

    CommandGrantTable table;
    for (const auto& group : command_groups())
        merge_or_die(table, manifests, group_capability(group, "studio-" + std::string(group.name), shared_studio));
    // The core defaults go to the main window only, with an empty remote URL list, so Studio pages
    // do not receive them.
    merge_or_die(table, manifests, Capability{"main-core", {"main"}, {}, true, {"core:default"}});
    return table;
}

std::vector<Capability> studio_port_capabilities(std::uint16_t port)
{
    std::vector<Capability> capabilities;
    // The shared port is already covered by the compiled table, so an empty list is returned and
    // nothing is added a second time.
    if (port == SHARED_STUDIO_PORT) return capabilities;
    for (std::string_view host : STUDIO_HOSTS) {
        for (const auto& group : command_groups()) {
            std::string identifier =
                "studio-" + std::string(group.name) + "-" + std::string(host) + "-" + std::to_string(port);
            // Hosts form the outer loop and groups the inner one, so with the single host the
            // order is notify, voice, update, confirm, desktop, panel.
            capabilities.push_back(group_capability(group, std::move(identifier), {studio_pattern(host, port)}));
        }
    }
    return capabilities;
}

Status add_studio_port_grants(std::uint16_t port, const CapabilityAdder& add)
{
    for (const auto& capability : studio_port_capabilities(port)) {
        // For SHARED_STUDIO_PORT the list is empty, the loop never runs, and success is returned.
        if (auto status = add(capability); !status) return status;
    }
    return {};
}

} // namespace tovan

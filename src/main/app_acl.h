#pragma once

// The command permissions compiled into the program.
//
// The pages may call 30 named commands. The main window may call 28 of them and the panel 5,
// each from the built-in pages and from Studio pages on http://127.0.0.1:4317; the main window's
// built-in pages may also call the framework's core default commands. Only 127.0.0.1 is the
// Studio's host: the Studio listens there alone, and "localhost" may resolve to [::1] first,
// where any local user may listen on the Studio's port. Nothing is granted for the notification, global-shortcut or updater
// facilities, and no other window (a popup) is granted anything.
//
// When the Studio runs on another port, the setup step adds the same grants for that port at
// run time (add_studio_port_grants). The grants for 4317 stay either way.

#include "base/result.h"
#include "framework/acl.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tovan {

// The commands of the pages, in name order.
inline constexpr std::array<std::string_view, 30> APP_COMMANDS = {
    "tovan_confirm_decision", "tovan_confirm_set",     "tovan_confirm_state",   "tovan_notify",
    "tovan_notify_decision",  "tovan_notify_enable",   "tovan_notify_settings", "tovan_notify_state",
    "tovan_panel_hide",       "tovan_panel_open",      "tovan_pick_folder",     "tovan_shortcut_set",
    "tovan_shortcut_state",   "tovan_tray_state",      "tovan_update_check",    "tovan_update_download",
    "tovan_update_install",   "tovan_update_later",    "tovan_update_state",    "tovan_voice_cancel",
    "tovan_voice_config",     "tovan_voice_model_get", "tovan_voice_quiet",     "tovan_voice_settings",
    "tovan_voice_speak",      "tovan_voice_start",     "tovan_voice_state",     "tovan_voice_stop",
    "tovan_voice_tts_get",    "tovan_window_theme",
};

// The application's own manifest: "allow-tovan-<name>" and "deny-tovan-<name>" for every
// command, nothing else. The deny entries exist so that a capability could name them; none
// does.
PermissionManifest app_acl_manifest();

// The framework's manifests with the application's own under "__app-acl__".
PermissionManifests app_permission_manifests();

// The grants of the compiled table, resolved from the manifests above. Own commands get, per
// window that may call them (the main window first), a grant for the built-in pages, then one
// for http://127.0.0.1:4317/*; the core default commands
// get one grant, the main window's built-in pages. The deny map is empty.
CommandGrantTable compiled_command_grants();

// Adds a capability to the running permission authority; the framework's application handle
// and PermissionAuthority::add_capability both fit.
using CapabilityAdder = std::function<Status(const Capability&)>;

// The capabilities that repeat the Studio grants for a Studio on `port`: none for 4317, which
// the compiled table covers; otherwise one capability per command group (notify, voice, update,
// confirm, desktop, panel), each named "studio-<group>-127.0.0.1-<port>", for one window, its
// built-in pages and "http://127.0.0.1:<port>/*".
std::vector<Capability> studio_port_capabilities(std::uint16_t port);

// Adds studio_port_capabilities(port) in order. The first failure stops the sequence and is
// answered; capabilities added before it stay.
Status add_studio_port_grants(std::uint16_t port, const CapabilityAdder& add);

} // namespace tovan

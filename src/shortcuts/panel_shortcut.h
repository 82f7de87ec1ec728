#pragma once

// The panel shortcut: one system-wide hot key, registered through the framework's global-shortcut
// facility, whose presses drive the key hub as the panel-shortcut key. This moves the
// registration safely from one shortcut to another (the new one is registered before the old one
// goes), keeps the current value in the ShortcutHub, saves the choice in "panel-shortcut.json" in
// the application data folder, restores it at start, and answers the two page commands.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/command_args.h"
#include "framework/shortcut.h"
#include "shortcuts/shortcut_hub.h"

namespace tovan {

inline constexpr std::string_view PANEL_SHORTCUT_FILE = "panel-shortcut.json";

// The application's key hub; null until the setup step registered it.
std::shared_ptr<ShortcutHub> shortcut_hub(const AppHandle& app);

struct ShortcutChange {
    PanelShortcut next;
    // The next value is to be saved.
    bool commit = false;
};

// Moves the registration from `current` to `desired` (none: no shortcut) and answers the value
// that results: the key the desktop bound, which may differ from the one asked for. A shortcut
// that cannot be had (another program holds it, the session has no global keys, the desktop
// refuses it or does not answer) is not taken: the old one stays registered, and the value says
// why in `error`. A held key whose registration goes ends its hold. Any thread but the main
// thread's waiters: the facility runs on the main thread and is waited for.
ShortcutChange apply_panel_shortcut(const PanelShortcut& current, const std::optional<std::string>& desired,
                                    const AppHandle& app);

// Compact JSON, keys in the order shortcut, label, registered, then error only when there is one.
std::string panel_shortcut_to_json(const PanelShortcut& value);

// The panel-shortcut key's status for a value: Ready when registered, Off without a shortcut,
// NotRegistered when its registration failed.
KeyStatus panel_key_status(const PanelShortcut& value);

// The shortcut to register at start: the saved one, or the default when the folder, the file, its
// JSON or its "shortcut" string is missing or unusable. None when "" or "off" was saved. The file
// counts only when it is a small regular file of this user that nobody else may write.
std::optional<std::string> saved_panel_shortcut(const AppHandle& app);

// Writes {"shortcut":<text or "">} to "panel-shortcut.json.tmp" in `folder` (made when missing),
// then renames it over "panel-shortcut.json". Fails with the system's error text.
Status save_panel_shortcut(const std::filesystem::path& folder, const std::optional<std::string>& desired);

// Start-up: registers the saved shortcut from an empty value, sets the key status and stores the
// value in the hub. Nothing is written. Needs the hub. It waits for the desktop's answer, which
// may come late (a portal may ask the user first), so the program calls it off the main thread;
// until the answer, the hub holds the shortcut as not registered.
void register_panel_shortcut(const AppHandle& app);

// The global-shortcut facility's handler: presses and releases of the panel shortcut go to the key
// hub as the panel-shortcut key; a key the desktop bound in its own settings becomes the panel
// shortcut that every reader sees (on a task, through adopt_desktop_binding). Main thread.
void on_shortcut_event(const AppHandle& app, const ShortcutEvent& event);

// The desktop bound another key to the registration that went by `previous`: the hub, the key
// status and the panel page take it over, unless the panel shortcut has moved on since. A
// binding without a key ends a hold of the key and leaves the shortcut not registered. The file
// keeps the page's choice. Not on the main thread.
void adopt_desktop_binding(const AppHandle& app, const std::string& previous, const ShortcutBinding& binding);

// Command bodies. tovan_shortcut_set (argument "shortcut") is for the Studio's main page; it
// answers the new value's JSON, a registration failure included in "error", or rejects with the
// grammar's refusal or a save failure. tovan_shortcut_state answers the value to the main page
// and the panel.
void tovan_shortcut_set(CommandCall& call);
inline constexpr ArgSpec SHORTCUT_SET_ARGS[] = {{"shortcut", ArgType::Text}};
void tovan_shortcut_state(CommandCall& call);

} // namespace tovan

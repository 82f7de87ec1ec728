#pragma once

// The Fn key as the second push-to-talk key, watched by the platform's key monitors, and the
// quick-task listener of the panel shortcut.

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/app_handle.h"
#include "platform/key_monitor.h"
#include "shortcuts/shortcut_hub.h"

namespace tovan {

// What a monitored event means for the Fn key.
enum class FnEvent : std::uint8_t {
    Down = 0,      // Fn went down
    Up = 1,        // Fn came up
    OtherKey = 2,  // a key was typed
    Nothing = 255, // anything else (another modifier changed, other event types)
};

FnEvent classify_fn_event(const MonitoredKeyEvent& event);

// Feeds the hub: Fn down and up are presses and releases of the Fn key; another key typed while
// Fn is the key down cancels it.
void handle_fn_event(ShortcutHub& hub, FnEvent code);

// Gives the Fn key the desktop's key monitor; the first one given stays.
void setup_fn_keys(const AppHandle& app, std::shared_ptr<KeyMonitor> monitor);
// The key monitor given at setup; null without one.
std::shared_ptr<KeyMonitor> fn_key_monitor_of(const AppHandle& app);

// Installs the global and local Fn monitors unless the Fn key is Ready already, when the program
// is trusted to watch the keyboard; writes the outcome's "tovan-voice: " line and sets the Fn
// key's status. Without a key monitor service the program counts as untrusted. Main thread.
void install_fn_monitors(const std::shared_ptr<ShortcutHub>& hub, KeyMonitor* monitor);

// The "quick-task" listener: a tap of the panel shortcut calls `open_panel_unanchored`.
KeyCallback quick_task_listener(AppHandle app, std::function<void(const AppHandle&)> open_panel_unanchored);

} // namespace tovan

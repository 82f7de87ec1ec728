/*
 * Turns the platform's key-monitor events into push-to-talk input for the Fn key on the shared
 * ShortcutHub. classify_fn_event reduces a raw event to an FnEvent, and handle_fn_event forwards
 * that to the hub. install_fn_monitors connects this pair to a global and a local monitor, but
 * only when the process is trusted for accessibility. setup_fn_keys stores the key monitor as
 * application state, and fn_key_monitor_of reads it back. quick_task_listener separately builds a
 * key callback that opens the panel on a tap.
 */
#include "shortcuts/fn_keys.h"

#include <memory>
#include <string>
#include <utility>

#include "base/log.h"

namespace tovan {

namespace {

constexpr std::uint32_t KEY_DOWN_EVENT = 10;
constexpr std::uint32_t FLAGS_CHANGED_EVENT = 12;
constexpr std::uint16_t FN_KEY_CODE = 63;
constexpr std::uint64_t FN_HELD_FLAG = 0x800000;

constexpr std::string_view NOT_TRUSTED_TEXT =
    "shortcut Fn not used: Accessibility is off for Tovan (AXIsProcessTrusted false); the shared "
    "shortcut and the mic still work";

} // namespace

FnEvent classify_fn_event(const MonitoredKeyEvent& event)
{
    if (event.type == FLAGS_CHANGED_EVENT) {
        if (event.key_code != FN_KEY_CODE) return FnEvent::Nothing;
        // A flags-changed event for the Fn code reports both the press and the release, and the
        // held flag in the modifier mask tells them apart: flags 0x800100 give Down, 0x000100 give
        // Up.
        return (event.modifier_flags & FN_HELD_FLAG) != 0 ? FnEvent::Down : FnEvent::Up;
    }
    // Any key-down counts as another key typed, which makes the hub cancel an Fn hold that was
    // part of a typed combination.
    if (event.type == KEY_DOWN_EVENT) return FnEvent::OtherKey;
    return FnEvent::Nothing;
}

void handle_fn_event(ShortcutHub& hub, FnEvent code)
{
    switch (code) {
    case FnEvent::Down:
        hub.key_down(PushKey::Fn);
        break;
    case FnEvent::Up:
        hub.key_up(PushKey::Fn);
        break;
    case FnEvent::OtherKey:
        hub.cancel_fn();
        break;
    case FnEvent::Nothing:
        break;
    }
}

namespace {

struct FnKeyServices {
    std::shared_ptr<KeyMonitor> monitor;
};

} // namespace

void setup_fn_keys(const AppHandle& app, std::shared_ptr<KeyMonitor> monitor)
{
    app.manage<FnKeyServices>(FnKeyServices{std::move(monitor)});
}

std::shared_ptr<KeyMonitor> fn_key_monitor_of(const AppHandle& app)
{
    // This is null when setup_fn_keys never ran, and the function then answers null.
    std::shared_ptr<FnKeyServices> services = app.try_state<FnKeyServices>();
    return services ? services->monitor : nullptr;
}

void install_fn_monitors(const std::shared_ptr<ShortcutHub>& hub, KeyMonitor* monitor)
{
    // Ready means monitors were installed earlier; returning here avoids a second pair that would
    // feed every event to the hub twice.
    if (!hub || hub->key_status(PushKey::Fn) == KeyStatus::Ready) return;
    if (monitor == nullptr || !monitor->accessibility_trusted()) {
        log_line(LogLevel::Info, log_prefix::voice, NOT_TRUSTED_TEXT);
        hub->set_key_status(PushKey::Fn, KeyStatus::Off);
        return;
    }
    // The monitors are never removed; once the application has ended they feed nothing.
    auto feed = [weak = std::weak_ptr<ShortcutHub>(hub)](const MonitoredKeyEvent& event) {
        // The closure holds only a weak reference, so the monitors never keep the hub alive, and
        // events that arrive after the hub is gone are dropped.
        if (std::shared_ptr<ShortcutHub> alive = weak.lock()) handle_fn_event(*alive, classify_fn_event(event));
    };
    const bool global = monitor->add_monitor(MonitorScope::Global, feed);
    const bool local = monitor->add_monitor(MonitorScope::Local, feed);
    // Both scopes must succeed; if only one succeeded, the key is still marked Off even though
    // that one monitor stays installed.
    const bool installed = global && local;
    log_line(LogLevel::Info, log_prefix::voice,
             std::string("shortcut Fn monitors installed=") + (installed ? "true" : "false"));
    hub->set_key_status(PushKey::Fn, installed ? KeyStatus::Ready : KeyStatus::Off);
}

KeyCallback quick_task_listener(AppHandle app, std::function<void(const AppHandle&)> open_panel_unanchored)
{
    return make_key_callback([app = std::move(app), open = std::move(open_panel_unanchored)](KeyPhase phase) {
        // Only a tap opens the panel; other phases and an empty function are ignored.
        if (phase == KeyPhase::Tap && open) open(app);
    });
}

} // namespace tovan

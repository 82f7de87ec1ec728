#pragma once

// The push-to-talk key hub. Two keys drive push-to-talk and the quick panel: the panel shortcut
// (a global hot key) and the Fn key (watched by key monitors). Their raw presses and releases come
// in through `key_down` / `key_up`; the hub turns them into phases and hands each phase to the
// listeners of that key:
//
//   press and release within 300 ms          Down, Tap
//   press, hold 300 ms or more, release      Down, Hold, HoldEnd
//   Fn down, another key typed, Fn up        Down, (Hold if 300 ms passed first), Cancel
//   the key's registration goes while down   Down, Hold, HoldEnd; or Down, Cancel before 300 ms
//   a press while the other key is down      nothing, and nothing at its release
//
// Only one key is down at a time. Listeners are called on whichever thread reported the key (the
// main thread for the hot key and the monitors, the hold timer's thread for Hold), never while a
// hub lock is held, so a listener may add listeners or emit again. A release or cancel that comes
// while the timer is still handing Hold to the listeners is sent by the timer right after it, so
// a press never ends before its Hold; a new press in that moment is ignored.
//
// The hub also holds the panel shortcut as it stands (text, label, error, registered) and a status
// per key for the voice state report. One hub lives in the application's managed state for the
// life of the process. Every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/thread.h"

namespace tovan {

enum class PushKey : std::uint8_t {
    PanelShortcut = 0, // the global hot key
    Fn = 1,            // the Fn key, through the key monitors
};

enum class KeyPhase : std::uint8_t {
    Down = 0,    // the key went down (sent at once)
    Hold = 1,    // the key has been down for 300 ms (sent once per press)
    Tap = 2,     // the key came up within 300 ms, before Hold was sent
    HoldEnd = 3, // the key came up after Hold
    Cancel = 4,  // the Fn key was used together with another key, or a key's registration went
                 // before its press became a hold
};

enum class KeyStatus : std::uint8_t {
    Ready = 0,         // the key is registered, or the monitors are installed
    NotRegistered = 1, // a panel shortcut is set but its registration failed
    Off = 2,           // no key, or the key cannot be used; also the status of a key never set
};

// A listener's callback, shared so that one callback can serve both keys and so that a call in
// progress keeps it alive after it was replaced. Callable from any thread.
using KeyCallback = std::shared_ptr<const std::function<void(KeyPhase)>>;

inline KeyCallback make_key_callback(std::function<void(KeyPhase)> fn)
{
    return std::make_shared<const std::function<void(KeyPhase)>>(std::move(fn));
}

// How long a key must stay down to count as held.
inline constexpr std::chrono::milliseconds key_hold_delay{300};

// The panel shortcut as it stands.
struct PanelShortcut {
    std::string shortcut;             // canonical text, "" for none
    std::string label;                // display label, "" for none
    std::optional<std::string> error; // why the last change did not take effect
    bool registered = false;          // `shortcut` is registered with the system now
    bool operator==(const PanelShortcut&) const = default;
};

class ShortcutHub {
public:
    // Starts a plain detached thread running `body`; the program's ends the process with "failed
    // to spawn thread" when the system refuses. The hold timer runs on one such thread per press.
    // `clock` must outlive every hold timer the hub starts.
    ShortcutHub(Clock& clock, ThreadStarter start_thread);
    ShortcutHub(const ShortcutHub&) = delete;
    ShortcutHub& operator=(const ShortcutHub&) = delete;

    // Replaces the listener of `key` named `name`, if any, keeping the others in order; otherwise
    // appends it. The same name for the other key is a second listener.
    void add_key_listener(PushKey key, std::string name, KeyCallback callback);
    // Calls the listeners of `key` with `phase`, in registration order, on this thread.
    void emit_key_event(PushKey key, KeyPhase phase) const;

    void set_key_status(PushKey key, KeyStatus status);
    // The recorded status, or Off when none was recorded.
    KeyStatus key_status(PushKey key) const;

    // A press: ignored entirely while any key is down; otherwise Down, and a hold timer starts.
    void key_down(PushKey key);
    // A release: Tap, HoldEnd, or Hold and HoldEnd when the release beat the timer; nothing for a
    // key that is not down.
    void key_up(PushKey key);
    // The Fn key was used with another key: when Fn is the key down it is forgotten and Cancel is
    // sent (its release then gives nothing). A held panel shortcut is left alone.
    void cancel_fn();
    // The key's registration went while the key was down, so its release will never come: a
    // hold ends with HoldEnd, and a press not yet held is dropped with Cancel (neither a tap
    // nor a hold). Nothing happens when the key is not down.
    void end_hold(PushKey key);

    PanelShortcut panel_shortcut() const;
    void set_panel_shortcut(PanelShortcut value);

private:
    struct State;
    // Shared with the hold timers, which may outlive the hub.
    std::shared_ptr<State> m_state;
};

} // namespace tovan

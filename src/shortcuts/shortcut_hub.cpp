#include "shortcuts/shortcut_hub.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tovan {

namespace {

struct KeyListener {
    std::string name;
    KeyCallback callback;
    PushKey key;
};

struct HeldKey {
    PushKey key;
    Instant pressed_at;
    bool hold_sent = false;
};

// A Hold that the timer is handing to the listeners. A release or cancel that comes meanwhile is
// left to the timer, which sends it once Hold is through, so listeners never see a press end
// before its Hold.
struct HoldInFlight {
    PushKey key;
    std::optional<KeyPhase> then;
};

} // namespace

// Each lock guards only a copy or an edit of its list; no callback runs while one is held, and no
// lock is taken while another is held.
struct ShortcutHub::State {
    State(Clock& source, ThreadStarter starter) : clock(source), start_thread(std::move(starter)) {}

    void emit(PushKey key, KeyPhase phase) const
    {
        std::vector<KeyCallback> callbacks;
        {
            std::lock_guard lock(listeners_mutex);
            for (const KeyListener& listener : listeners) {
                if (listener.key == key) callbacks.push_back(listener.callback);
            }
        }
        for (const KeyCallback& callback : callbacks) {
            if (callback && *callback) (*callback)(phase);
        }
    }

    // The body of the hold timer of the press made at `pressed_at`.
    static void detect_key_hold(const std::shared_ptr<State>& state, PushKey key, Instant pressed_at)
    {
        state->clock.sleep_until(pressed_at + key_hold_delay);
        {
            std::lock_guard lock(state->held_mutex);
            if (!state->held || state->held->key != key || state->held->hold_sent) return;
            // A newer press of the same key, made while this timer slept, has its own timer.
            if (state->clock.now() - state->held->pressed_at < key_hold_delay) return;
            state->held->hold_sent = true;
            state->hold_in_flight = HoldInFlight{key, std::nullopt};
        }
        state->emit(key, KeyPhase::Hold);
        std::optional<KeyPhase> then;
        {
            std::lock_guard lock(state->held_mutex);
            then = state->hold_in_flight->then;
            state->hold_in_flight.reset();
        }
        if (then) state->emit(key, *then);
    }

    // Under held_mutex: hands the end of a press whose Hold is on its way to the timer.
    bool defer_to_hold_in_flight(PushKey key, KeyPhase phase)
    {
        if (!hold_in_flight || hold_in_flight->key != key) return false;
        hold_in_flight->then = phase;
        return true;
    }

    Clock& clock;
    ThreadStarter start_thread;

    mutable std::mutex listeners_mutex;
    std::vector<KeyListener> listeners; // KEY_LISTENERS, in registration order

    mutable std::mutex status_mutex;
    std::vector<std::pair<PushKey, KeyStatus>> status; // KEY_STATUS, one pair per key at most

    std::mutex held_mutex;
    std::optional<HeldKey> held; // HELD_KEYS: never more than one entry
    std::optional<HoldInFlight> hold_in_flight;

    mutable std::mutex shortcut_mutex;
    PanelShortcut shortcut;
};

ShortcutHub::ShortcutHub(Clock& clock, ThreadStarter start_thread)
    : m_state(std::make_shared<State>(clock, std::move(start_thread)))
{}

void ShortcutHub::add_key_listener(PushKey key, std::string name, KeyCallback callback)
{
    std::lock_guard lock(m_state->listeners_mutex);
    std::erase_if(m_state->listeners,
                  [&](const KeyListener& listener) { return listener.key == key && listener.name == name; });
    m_state->listeners.push_back(KeyListener{std::move(name), std::move(callback), key});
}

void ShortcutHub::emit_key_event(PushKey key, KeyPhase phase) const { m_state->emit(key, phase); }

void ShortcutHub::set_key_status(PushKey key, KeyStatus status)
{
    std::lock_guard lock(m_state->status_mutex);
    std::erase_if(m_state->status, [&](const auto& pair) { return pair.first == key; });
    m_state->status.emplace_back(key, status);
}

KeyStatus ShortcutHub::key_status(PushKey key) const
{
    std::lock_guard lock(m_state->status_mutex);
    for (const auto& [recorded_key, status] : m_state->status) {
        if (recorded_key == key) return status;
    }
    return KeyStatus::Off;
}

void ShortcutHub::key_down(PushKey key)
{
    const Instant now = m_state->clock.now();
    {
        std::lock_guard lock(m_state->held_mutex);
        // A press ends only once its Hold has reached the listeners.
        if (m_state->held || m_state->hold_in_flight) return;
        m_state->held = HeldKey{key, now, false};
    }
    m_state->emit(key, KeyPhase::Down);
    m_state->start_thread("tovan-key-hold", [state = m_state, key, now] { State::detect_key_hold(state, key, now); });
}

void ShortcutHub::key_up(PushKey key)
{
    HeldKey released;
    {
        std::lock_guard lock(m_state->held_mutex);
        if (!m_state->held || m_state->held->key != key) return;
        released = *m_state->held;
        m_state->held.reset();
        if (released.hold_sent && m_state->defer_to_hold_in_flight(key, KeyPhase::HoldEnd)) return;
    }
    if (released.hold_sent) {
        m_state->emit(key, KeyPhase::HoldEnd);
        return;
    }
    if (m_state->clock.now() - released.pressed_at < key_hold_delay) {
        m_state->emit(key, KeyPhase::Tap);
        return;
    }
    // The release beat the timer, which will find no entry: Hold is still sent exactly once.
    m_state->emit(key, KeyPhase::Hold);
    m_state->emit(key, KeyPhase::HoldEnd);
}

void ShortcutHub::cancel_fn()
{
    {
        std::lock_guard lock(m_state->held_mutex);
        if (!m_state->held || m_state->held->key != PushKey::Fn) return;
        const bool hold_sent = m_state->held->hold_sent;
        m_state->held.reset();
        if (hold_sent && m_state->defer_to_hold_in_flight(PushKey::Fn, KeyPhase::Cancel)) return;
    }
    m_state->emit(PushKey::Fn, KeyPhase::Cancel);
}

void ShortcutHub::end_hold(PushKey key)
{
    bool hold_sent = false;
    {
        std::lock_guard lock(m_state->held_mutex);
        if (!m_state->held || m_state->held->key != key) return;
        hold_sent = m_state->held->hold_sent;
        m_state->held.reset();
        if (hold_sent && m_state->defer_to_hold_in_flight(key, KeyPhase::HoldEnd)) return;
    }
    m_state->emit(key, hold_sent ? KeyPhase::HoldEnd : KeyPhase::Cancel);
}

PanelShortcut ShortcutHub::panel_shortcut() const
{
    std::lock_guard lock(m_state->shortcut_mutex);
    return m_state->shortcut;
}

void ShortcutHub::set_panel_shortcut(PanelShortcut value)
{
    std::lock_guard lock(m_state->shortcut_mutex);
    m_state->shortcut = std::move(value);
}

} // namespace tovan

#pragma once

// The global-shortcut facility's vocabulary. A shortcut is written as its canonical text: the
// modifiers that are held, in the order Ctrl, Alt, Shift, Super, then the key, joined by "+"
// ("Ctrl+Alt+KeyZ", "Shift+Super+Digit3", "Alt+F12"). Keys are "KeyA".."KeyZ",
// "Digit0".."Digit9", "F1".."F24" and the named keys Space, Enter, Tab, Backquote, Minus, Equal,
// BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash, ArrowUp,
// ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, PageDown, Insert, Delete.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/modifiers.h"

namespace tovan {

class AppHandle;

struct Shortcut {
    unsigned modifiers = 0; // a set of Modifier bits
    std::string key;
    bool operator==(const Shortcut&) const = default;

    // The canonical text.
    std::string text() const;
};

// Reads a shortcut text. Modifiers may come in any order but only once each, and at least one
// must be held.
Result<Shortcut> parse_shortcut(std::string_view text);

// How the desktop bound a registered shortcut. Most desktops bind the key asked for; one that
// lets the user pick the key in a dialog of its own may bind another, and may change it later.
struct ShortcutBinding {
    // The canonical text the registration goes by: the key the desktop bound, or the key asked
    // for while the desktop's key has no canonical text.
    std::string shortcut;
    // Set only when the desktop's key has no canonical text: the desktop's own words for it, or
    // "" when the desktop bound no key at all (no press can come then).
    std::optional<std::string> unmapped;
    bool operator==(const ShortcutBinding&) const = default;
};

enum class ShortcutFailure {
    Taken,       // another program holds the key
    Unsupported, // this desktop session lets no application use global keys
    Refused,     // the desktop's shortcut service did not bind it (turned down, or an error)
    NoAnswer,    // the desktop's shortcut service did not answer in time
};

struct ShortcutError {
    ShortcutFailure kind = ShortcutFailure::Refused;
    // What happened, for a log line.
    std::string message;
};

using ShortcutRegistration = Result<ShortcutBinding, ShortcutError>;

enum class ShortcutState {
    Pressed,
    Released,
    // The desktop bound another key to the registration (its own settings changed it).
    Rebound,
};

struct ShortcutEvent {
    std::string shortcut; // the canonical text the registration went by
    ShortcutState state = ShortcutState::Pressed;
    // Rebound only: the new binding. From then on the registration goes by its text.
    std::optional<ShortcutBinding> binding;
};

// Receives the presses, releases and new bindings of every registered shortcut, on the main
// thread.
using ShortcutHandler = std::function<void(const AppHandle&, const ShortcutEvent&)>;

} // namespace tovan

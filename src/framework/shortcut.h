#pragma once

// The global-shortcut facility's vocabulary. A shortcut is written as its canonical text: the
// modifiers that are held, in the order Ctrl, Alt, Shift, Super, then the key, joined by "+"
// ("Ctrl+Alt+KeyZ", "Shift+Super+Digit3", "Alt+F12"). Keys are "KeyA".."KeyZ",
// "Digit0".."Digit9", "F1".."F24" and the named keys Space, Enter, Tab, Backquote, Minus, Equal,
// BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash, ArrowUp,
// ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, PageDown, Insert, Delete.

#include <functional>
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

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::string shortcut; // canonical text
    ShortcutState state = ShortcutState::Pressed;
};

// Receives the presses and releases of every registered shortcut, on the main thread.
using ShortcutHandler = std::function<void(const AppHandle&, const ShortcutEvent&)>;

} // namespace tovan

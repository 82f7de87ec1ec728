#pragma once

// The panel shortcut as people type it in the Studio's settings, turned into the one canonical
// text that the global-shortcut facility takes ("Ctrl+Alt+KeyZ": the modifiers that are on, in
// the order Ctrl, Alt, Shift, Super, then the key, joined by "+"), and the short label with key
// symbols that the pages show ("⌃⌥Z"). Pure text processing; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan {

inline constexpr std::string_view DEFAULT_PANEL_SHORTCUT = "Ctrl+Alt+KeyZ";

struct ShortcutModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

// Reads typed text: none for "", "off" (any case, blanks around); the canonical text of an
// accepted shortcut; or a refusal, whose sentence the page shows as it stands.
Result<std::optional<std::string>> parse_panel_shortcut(std::string_view text);

// The parts of a canonical text: the names of the modifiers that are on, in canonical order,
// then the key name.
std::vector<std::string> collect_shortcut_parts(const ShortcutModifiers& modifiers, std::string_view key);

// What the system keeps a canonical text for ("Spotlight", "screenshots", ...), or none.
std::optional<std::string_view> reserved_shortcut_reason(std::string_view canonical);

// The display label of a shortcut text: modifier symbols, then the key (a blank between them
// when the key is shown with two or more characters).
std::string shortcut_label(std::string_view text);

} // namespace tovan

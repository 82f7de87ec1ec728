#pragma once

namespace tovan {

// Modifier keys of menu accelerators and global shortcuts, combined as bits.
enum class Modifier : unsigned { None = 0, Control = 1, Alt = 2, Shift = 4, Super = 8 };

constexpr unsigned operator|(Modifier a, Modifier b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned operator|(unsigned a, Modifier b) { return a | static_cast<unsigned>(b); }
constexpr bool has_modifier(unsigned set, Modifier m) { return (set & static_cast<unsigned>(m)) != 0; }

} // namespace tovan

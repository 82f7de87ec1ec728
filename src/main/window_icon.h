#pragma once

// The default window icon, drawn in code: a rounded square in the product's blue that fills the
// whole image, with a white "T" in its middle. The rounded edges are anti-aliased; the corners
// outside the rounding are fully transparent.

#include <cstdint>
#include <vector>

namespace tovan {

inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;

// WINDOW_ICON_SIZE x WINDOW_ICON_SIZE pixels, rows from top to bottom, four bytes per pixel in
// the order red, green, blue, alpha, alpha not premultiplied.
std::vector<std::uint8_t> draw_window_icon();

} // namespace tovan

#pragma once

// The default window icon, drawn in code: a rounded square in the product's blue that fills the
// whole image, with a white "T" in its middle. The rounded edges are anti-aliased; the corners
// outside the rounding are fully transparent.

#include "framework/image.h"

#include <cstdint>

namespace tovan {

inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;

// WINDOW_ICON_SIZE x WINDOW_ICON_SIZE pixels, alpha not premultiplied.
RgbaImage default_window_icon();

} // namespace tovan

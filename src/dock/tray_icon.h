#pragma once

// The menu-bar icon, drawn in code: a blue disc with a soft edge and a highlight, and, while the
// Studio is asking, an amber badge in its lower right corner set off by a transparent ring.
// The same drawing at other sizes gives the application's icon in the desktop's icon theme.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>

#include "framework/image.h"

namespace tovan {

using Rgb = std::array<double, 3>;
using Palette = std::array<Rgb, 3>;

// The disc's and the badge's colours, each from the centre outwards.
inline constexpr Palette DISC_PALETTE = {{{0x4A, 0xA3, 0xFF}, {0x00, 0x71, 0xE3}, {0x00, 0x47, 0x9A}}};
inline constexpr Palette BADGE_PALETTE = {{{0xFF, 0xD2, 0x7A}, {0xF5, 0xA6, 0x23}, {0xB0, 0x6F, 0x00}}};

enum class IconBadge { None, Asking };

// The side of the menu-bar icon in pixels.
inline constexpr std::uint32_t TRAY_ICON_SIZE = 32;

// Each channel A + t·(B − A), with t clamped to [0, 1].
Rgb mix_rgb(const Rgb& a, const Rgb& b, double t);

// A radial gradient through the palette around (0.5, 0.55) of the unit square, lightened by a
// highlight around (0.34, 0.28).
Rgb icon_gradient(const Palette& palette, double u, double v);

// The 32 × 32 menu-bar icon: straight (not premultiplied) RGBA, rows from the top.
RgbaImage draw_tray_icon(IconBadge badge);

// The icon without a badge drawn at `size` × `size` pixels: the same shapes scaled, with edges a
// pixel soft at every size. At 32 it is exactly the menu-bar icon.
RgbaImage draw_app_icon(std::uint32_t size);

} // namespace tovan

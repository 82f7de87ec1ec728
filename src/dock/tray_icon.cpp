/*
 * Draws the icon one pixel at a time: each output pixel's centre is mapped back into 32-unit icon
 * space, where an anti-aliased disc gives its alpha and the palette gradient gives its colour.
 * With the Asking badge, a ring is cut out of the disc and the badge disc is laid over it with
 * straight-alpha compositing. Both public drawers share the one draw routine and differ only in
 * size and badge.
 */
#include "dock/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace tovan {
namespace {

// The shapes in the units of the 32-pixel icon.
constexpr double DISC_CENTRE = 16.0;
constexpr double DISC_RADIUS = 15.0;
constexpr double BADGE_CENTRE = 23.68;
constexpr double RING_RADIUS = 9.92;
constexpr double BADGE_RADIUS = 7.68;
constexpr double BADGE_SPAN = 15.36;
constexpr double MIN_ALPHA = 0.000001;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Coverage of a shape of `radius` at distance `distance` (both in icon units), with an edge one
// output pixel wide when one unit is `scale` pixels.
double coverage(double radius, double from_centre, double scale)
{
    // At the edge the coverage is 0.5, and it reaches 1 half an output pixel inside: at scale 2, a
    // point 0.25 units inside gives 0.25·2 + 0.5 = 1.
    return clamp01((radius - from_centre) * scale + 0.5);
}

// Halves away from zero, below 0 gives 0, capped at 255.
std::uint8_t to_byte(double value)
{
    double rounded = std::round(value);
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

RgbaImage draw(std::uint32_t size, IconBadge badge)
{
    RgbaImage image{size, size, {}};
    image.rgba.reserve(static_cast<std::size_t>(size) * size * 4);
    // Output pixels per icon unit: size 64 gives 2, so column 0's centre maps to 0.25 units.
    double scale = static_cast<double>(size) / TRAY_ICON_SIZE;
    for (std::uint32_t row = 0; row < size; ++row) {
        for (std::uint32_t column = 0; column < size; ++column) {
            double px = (column + 0.5) / scale;
            double py = (row + 0.5) / scale;
            double a = coverage(DISC_RADIUS, distance(px - DISC_CENTRE, py - DISC_CENTRE), scale);
            Rgb colour{0, 0, 0};
            if (a > 0) colour = icon_gradient(DISC_PALETTE, (px - 1) / 30, (py - 1) / 30);
            if (badge == IconBadge::Asking) {
                double e = distance(px - BADGE_CENTRE, py - BADGE_CENTRE);
                // The disc's alpha drops to zero within 9.92 units of the badge centre, which
                // leaves a transparent gap around the 7.68-unit badge.
                a *= 1 - coverage(RING_RADIUS, e, scale);
                double b = coverage(BADGE_RADIUS, e, scale);
                if (b > 0) {
                    Rgb badge_colour =
                        icon_gradient(BADGE_PALETTE, (px - DISC_CENTRE) / BADGE_SPAN, (py - DISC_CENTRE) / BADGE_SPAN);
                    double combined = b + (1 - b) * a;
                    for (std::size_t i = 0; i < 3; ++i)
                        colour[i] = (b * badge_colour[i] + (1 - b) * a * colour[i]) / std::max(combined, MIN_ALPHA);
                    a = combined;
                }
            }
            image.rgba.insert(image.rgba.end(),
                              {to_byte(colour[0]), to_byte(colour[1]), to_byte(colour[2]), to_byte(a * 255)});
        }
    }
    return image;
}

} // namespace

Rgb mix_rgb(const Rgb& a, const Rgb& b, double t)
{
    t = clamp01(t);
    return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

Rgb icon_gradient(const Palette& palette, double u, double v)
{
    // q is 1 at distance 0.5 from the centre. At q 0.275 the colour is halfway between the first
    // two stops, and past q 1 the outer stop holds because mix_rgb clamps t.
    double q = 2 * distance(u - 0.5, v - 0.55);
    Rgb base =
        q < 0.55 ? mix_rgb(palette[0], palette[1], q / 0.55) : mix_rgb(palette[1], palette[2], (q - 0.55) / 0.45);
    // The highlight is 0.9 at (0.34, 0.28) and fades to 0 at distance 0.15; at full strength a
    // channel moves 90% of the way to 255.
    double highlight = std::clamp((1 - 2 * distance(u - 0.34, v - 0.28) / 0.3) * 0.9, 0.0, 0.9);
    for (double& channel : base) channel += highlight * (255 - channel);
    return base;
}

RgbaImage draw_tray_icon(IconBadge badge) { return draw(TRAY_ICON_SIZE, badge); }

RgbaImage draw_app_icon(std::uint32_t size) { return draw(size, IconBadge::None); }

} // namespace tovan

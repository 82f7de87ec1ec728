#include "main/window_icon.h"

#include <algorithm>
#include <cmath>

namespace tovan {

namespace {

constexpr double SIZE = WINDOW_ICON_SIZE;
constexpr double CORNER_RADIUS = 7.0;
constexpr std::uint8_t FILL[3] = {0x00, 0x71, 0xE3};

// The letter: a bar across the top and a stem down the middle, 14 by 14 pixels in all, on
// whole pixels so that its edges stay sharp.
constexpr double LETTER_LEFT = 9, LETTER_RIGHT = 23, LETTER_TOP = 9, LETTER_BOTTOM = 23;
constexpr double BAR_BOTTOM = 12;
constexpr double STEM_LEFT = 14, STEM_RIGHT = 18;

// Each pixel is sampled on a 16 x 16 grid; the share of samples inside a shape is its coverage.
constexpr int SAMPLES = 16;

bool in_rounded_square(double x, double y)
{
    double cx = std::clamp(x, CORNER_RADIUS, SIZE - CORNER_RADIUS);
    double cy = std::clamp(y, CORNER_RADIUS, SIZE - CORNER_RADIUS);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= CORNER_RADIUS * CORNER_RADIUS;
}

bool in_letter(double x, double y)
{
    bool in_bar = x >= LETTER_LEFT && x < LETTER_RIGHT && y >= LETTER_TOP && y < BAR_BOTTOM;
    bool in_stem = x >= STEM_LEFT && x < STEM_RIGHT && y >= LETTER_TOP && y < LETTER_BOTTOM;
    return in_bar || in_stem;
}

std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::lround(value * 255.0)); }

} // namespace

RgbaImage default_window_icon()
{
    RgbaImage icon{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, {}};
    std::vector<std::uint8_t>& rgba = icon.rgba;
    rgba.reserve(std::size_t{WINDOW_ICON_SIZE} * WINDOW_ICON_SIZE * 4);
    for (std::uint32_t py = 0; py < WINDOW_ICON_SIZE; ++py) {
        for (std::uint32_t px = 0; px < WINDOW_ICON_SIZE; ++px) {
            int square = 0;
            int letter = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    double x = px + (sx + 0.5) / SAMPLES;
                    double y = py + (sy + 0.5) / SAMPLES;
                    square += in_rounded_square(x, y);
                    letter += in_rounded_square(x, y) && in_letter(x, y);
                }
            }
            // Colour is not premultiplied: the letter's share of the covered samples mixes
            // white into the fill, and the coverage alone becomes alpha. Transparent corner
            // pixels keep the fill colour so that scaling does not darken the edge.
            double white = square ? static_cast<double>(letter) / square : 0.0;
            for (std::uint8_t channel : FILL) rgba.push_back(to_byte((channel / 255.0) * (1.0 - white) + white));
            rgba.push_back(to_byte(static_cast<double>(square) / (SAMPLES * SAMPLES)));
        }
    }
    return icon;
}

} // namespace tovan

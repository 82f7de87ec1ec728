/*
 * Checks the default window icon pixel by pixel: a 32 by 32 RGBA image with a solid body in FILL,
 * corners rounded with partial alpha, and a white "T" about fourteen pixels high centred in it.
 * The fixture builds the icon for each test, and at reads one pixel's four bytes from it.
 */
#include "main/window_icon.h"

#include <gtest/gtest.h>

#include <array>

namespace tovan {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Every opaque pixel outside the letter must equal this exactly.
constexpr Pixel FILL = {0x00, 0x71, 0xE3, 0xFF};
constexpr Pixel WHITE = {0xFF, 0xFF, 0xFF, 0xFF};

class WindowIcon : public ::testing::Test {
protected:
    Pixel at(std::uint32_t x, std::uint32_t y) const
    {
        // Row-major, four bytes per pixel: with a size of 32, pixel (1, 2) starts at (2 × 32 + 1)
        // × 4 = 260.
        std::size_t i = (std::size_t{y} * WINDOW_ICON_SIZE + x) * 4;
        return {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
    }

    RgbaImage icon = default_window_icon();
};

TEST_F(WindowIcon, IsThirtyTwoSquareRgba)
{
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes = 4096.
    EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST_F(WindowIcon, CornersAreTransparentAndTheBodyIsTheFill)
{
    // The four corners and the two pixels beside the top-left one lie outside the rounding, so
    // they are fully transparent.
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {1u, 0u}, {0u, 1u}})
        EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
    // Edge midpoints, (4, 4) and (27, 27) on the diagonals, and points beside the letter are plain
    // body.
    for (auto [x, y] :
         {std::pair{16u, 0u}, {0u, 16u}, {31u, 16u}, {16u, 31u}, {4u, 4u}, {27u, 27u}, {5u, 16u}, {16u, 26u}})
        EXPECT_EQ(at(x, y), FILL) << x << "," << y;
}

TEST_F(WindowIcon, RoundedEdgesHavePartialAlphaInEveryCorner)
{
    // Along the diagonal into each corner, alpha rises from none through partial values to full.
    for (auto [x0, dx] : {std::pair{0, 1}, {31, -1}}) {
        // x0/dx and y0/dy pick each of the four corners and the step inward from it.
        for (auto [y0, dy] : {std::pair{0, 1}, {31, -1}}) {
            int partial = 0;
            int previous = 0;
            // Eight steps reach (7, 7) from the top-left corner, past (4, 4), which must already
            // be full.
            for (int step = 0; step < 8; ++step) {
                int alpha =
                    at(static_cast<std::uint32_t>(x0 + dx * step), static_cast<std::uint32_t>(y0 + dy * step))[3];
                EXPECT_GE(alpha, previous) << "corner " << x0 << "," << y0 << " step " << step;
                // Counts steps whose alpha is strictly between 0 and 255; at least one must exist,
                // so the edge is blended rather than stepped.
                partial += alpha > 0 && alpha < 255;
                previous = alpha;
            }
            EXPECT_GT(partial, 0) << "corner " << x0 << "," << y0;
            EXPECT_EQ(previous, 255) << "corner " << x0 << "," << y0;
        }
    }
}

TEST_F(WindowIcon, WhiteLetterOfAboutFourteenPixelsSitsInTheMiddle)
{
    // The box starts empty (left 32 is above right 0), and the scan widens it around each opaque
    // pixel that is not FILL, all of which must be white.
    std::uint32_t left = 32, right = 0, top = 32, bottom = 0;
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            Pixel pixel = at(x, y);
            if (pixel == FILL || pixel[3] < 255) continue;
            EXPECT_EQ(pixel, WHITE) << x << "," << y;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // Fails when no letter pixel was found, which would leave left above right.
    ASSERT_LE(left, right);
    for (std::uint32_t extent : {right - left + 1, bottom - top + 1}) {
        EXPECT_GE(extent, 12u);
        EXPECT_LE(extent, 16u);
    }
    // Centred within a pixel: a letter from 9 to 22 gives 9 + 22 + 1 = 32, an offset of 0.
    EXPECT_LE(std::abs(static_cast<int>(left + right + 1) - 32), 1);
    EXPECT_LE(std::abs(static_cast<int>(top + bottom + 1) - 32), 1);

    // A "T": the bar spans the top row of the letter, the stem runs down its middle only.
    EXPECT_EQ(at(left, top), WHITE);
    EXPECT_EQ(at(right, top), WHITE);
    EXPECT_EQ(at(16, 16), WHITE);
    EXPECT_EQ(at(16, bottom), WHITE);
    // The bottom corners of the box are body, so below the bar only the middle stem is white.
    EXPECT_EQ(at(left, bottom), FILL);
    EXPECT_EQ(at(right, bottom), FILL);
}

} // namespace
} // namespace tovan

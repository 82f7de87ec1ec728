/*
 * Tests the drawn icons by reading pixels from RgbaImage's row-major RGBA bytes. The 32×32 tray
 * icon, with or without the Asking badge, has clear corners and an opaque centre, and exact values
 * at chosen points. A transparent ring separates the badge from the disc. mix_rgb clamps its
 * weight, and app icons at other sizes keep the same shape with an edge about a pixel soft.
 */
#include "dock/tray_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

namespace tovan {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel_at(const RgbaImage& image, std::uint32_t column, std::uint32_t row)
{
    // Four bytes per pixel, in rows of width pixels. In a 32-wide image, pixel (16, 16) starts at
    // byte (16·32 + 16)·4 = 2112. Widening to size_t before multiplying keeps large images from
    // overflowing 32 bits.
    std::size_t at = (static_cast<std::size_t>(row) * image.width + column) * 4;
    return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

TEST(TrayIcon, IsA32PixelRgbaImage)
{
    for (IconBadge badge : {IconBadge::None, IconBadge::Asking}) {
        RgbaImage icon = draw_tray_icon(badge);
        EXPECT_EQ(icon.width, 32u);
        EXPECT_EQ(icon.height, 32u);
        // 32 × 32 pixels × 4 bytes = 4096.
        EXPECT_EQ(icon.rgba.size(), 4096u);
    }
}

TEST(TrayIcon, CornersAreTransparentAndTheCentreOpaque)
{
    RgbaImage icon = draw_tray_icon(IconBadge::None);
    for (auto [column, row] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}})
        EXPECT_EQ(pixel_at(icon, column, row), (Pixel{0, 0, 0, 0})) << column << "," << row;
    for (std::uint32_t row = 12; row < 20; ++row) {
        for (std::uint32_t column = 12; column < 20; ++column)
            EXPECT_EQ(pixel_at(icon, column, row)[3], 255) << column << "," << row;
    }
}

// Values worked out by hand from the drawing's formulas.
TEST(TrayIcon, ExactPixels)
{
    struct {
        IconBadge badge;
        std::uint32_t column;
        std::uint32_t row;
        Pixel expected;
    } cases[] = {
        {IconBadge::None, 16, 16, {64, 156, 251, 255}}, // near the gradient's centre
        {IconBadge::None, 10, 9, {193, 219, 244, 255}}, // in the highlight
        {IconBadge::None, 1, 16, {0, 74, 159, 253}},    // on the soft edge
        {IconBadge::None, 5, 5, {0, 71, 154, 166}},
        {IconBadge::Asking, 23, 23, {253, 200, 102, 255}}, // the badge's middle
        {IconBadge::Asking, 28, 19, {191, 123, 8, 255}},
        {IconBadge::Asking, 16, 16, {64, 156, 251, 187}}, // the disc, partly cut by the ring
        {IconBadge::Asking, 30, 30, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixel_at(draw_tray_icon(c.badge), c.column, c.row), c.expected)
            << c.column << "," << c.row << (c.badge == IconBadge::Asking ? " with badge" : "");
    }
}

TEST(TrayIcon, TheBadgeIsSetOffByATransparentRing)
{
    RgbaImage plain = draw_tray_icon(IconBadge::None);
    RgbaImage badged = draw_tray_icon(IconBadge::Asking);
    int ring_pixels = 0;
    for (std::uint32_t row = 0; row < 32; ++row) {
        for (std::uint32_t column = 0; column < 32; ++column) {
            // Distance from the pixel's centre (hence the +0.5) to the badge's centre at (23.68,
            // 23.68).
            double e = std::hypot(column + 0.5 - 23.68, row + 0.5 - 23.68);
            // Past the badge's soft edge and inside the ring's: nothing is drawn there.
            if (e >= 8.2 && e <= 9.4) {
                EXPECT_EQ(pixel_at(badged, column, row)[3], 0) << column << "," << row;
                // Counts band pixels that the plain icon does cover, to show the ring actually
                // removes part of the disc.
                ring_pixels += pixel_at(plain, column, row)[3] > 0 ? 1 : 0;
            }
            // Far from the badge both icons agree.
            if (e > 10.5) {
                EXPECT_EQ(pixel_at(badged, column, row), pixel_at(plain, column, row)) << column << "," << row;
            }
        }
    }
    EXPECT_GT(ring_pixels, 20) << "the ring cuts through the disc";
}

TEST(TrayIcon, MixClampsItsWeight)
{
    Rgb black{0, 0, 0};
    Rgb white{255, 255, 255};
    // A weight below 0 acts as 0 and one above 1 as 1; 0.5 gives the unrounded midpoint 127.5.
    EXPECT_EQ(mix_rgb(black, white, -1), black);
    EXPECT_EQ(mix_rgb(black, white, 2), white);
    EXPECT_EQ(mix_rgb(black, white, 0.5), (Rgb{127.5, 127.5, 127.5}));
}

TEST(AppIcon, EverySizeIsTheSameDrawing)
{
    // At 32 pixels the app icon is the same image as the plain tray icon.
    EXPECT_EQ(draw_app_icon(32), draw_tray_icon(IconBadge::None));
    for (std::uint32_t size : {16u, 48u, 256u}) {
        RgbaImage icon = draw_app_icon(size);
        ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(size) * size * 4) << size;
        EXPECT_EQ(pixel_at(icon, 0, 0)[3], 0) << size;
        EXPECT_EQ(pixel_at(icon, size - 1, size - 1)[3], 0) << size;
        EXPECT_EQ(pixel_at(icon, size / 2, size / 2)[3], 255) << size;
        // The edge stays about a pixel soft at every size.
        int partly_covered = 0;
        // Walks the left half of the middle row; at most two partly covered pixels means the
        // smoothed edge does not widen as the icon grows.
        for (std::uint32_t column = 0; column < size / 2; ++column) {
            std::uint8_t alpha = pixel_at(icon, column, size / 2)[3];
            partly_covered += alpha > 0 && alpha < 255 ? 1 : 0;
        }
        EXPECT_LE(partly_covered, 2) << size;
    }
}

} // namespace
} // namespace tovan

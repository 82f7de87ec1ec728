#pragma once

#include <cstdint>
#include <vector>

namespace tovan {

// An image as the window system takes it: rows from top to bottom, four bytes per pixel in the
// order red, green, blue, alpha, alpha not premultiplied.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const RgbaImage&) const = default;
};

} // namespace tovan

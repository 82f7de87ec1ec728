#pragma once

// Screen geometry shared by windows, monitors and the menu-bar item. Physical values are device
// pixels; logical values are points that the scale factor turns into pixels.

#include <cstdint>
#include <string>
#include <variant>

namespace tovan {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// A point that need not fall on a whole pixel, such as the cursor position.
struct PhysicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// The system reports some rectangles (the menu-bar icon's) in either unit.
using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

struct Rect {
    Position position;
    Size size;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    // The part of the monitor that panels and docks leave free.
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

} // namespace tovan

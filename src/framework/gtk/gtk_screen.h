#pragma once

// Monitors and the pointer through GDK. GDK on X11 works in logical pixels with one integer
// scale for the whole screen; these helpers answer physical pixels. Main thread only.

#include "framework/geometry.h"

#include <optional>
#include <vector>

typedef struct _GdkMonitor GdkMonitor;

namespace tovan {

// Which window system GDK reaches on the default display.
enum class DisplayKind { X11, Wayland, Other };
DisplayKind display_kind();

Monitor monitor_from_gdk(GdkMonitor* monitor);
// The scale between logical and physical pixels (1 without a display).
int screen_scale();
std::vector<Monitor> all_monitors();
// The primary monitor, else the first one; none without monitors.
std::optional<Monitor> primary_monitor_of_screen();
// The monitor that contains the physical point; none when no monitor does.
std::optional<Monitor> monitor_containing(double x, double y);
// None on Wayland, where applications are not told where the pointer is.
std::optional<PhysicalPoint> pointer_position();

} // namespace tovan

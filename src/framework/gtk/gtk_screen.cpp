/*
 * Answers the display kind, the monitors and the pointer position from GDK. GDK's logical
 * coordinates become physical pixels by multiplying them by an integer scale factor. all_monitors
 * converts every GDK monitor through monitor_from_gdk, and primary_monitor_of_screen and
 * monitor_containing build on that conversion. pointer_position instead scales by the first
 * monitor's factor, taken from screen_scale.
 */
#include "framework/gtk/gtk_screen.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros would shadow the framework's names of the same spelling.
#undef Status
#undef None

namespace tovan {

namespace {

// For example, logical (1920, 0) at scale 2 is physical (3840, 0).
PhysicalPosition physical_position(int x, int y, int scale) { return {x * scale, y * scale}; }

PhysicalSize physical_size(int width, int height, int scale)
{
    return {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
}

} // namespace

DisplayKind display_kind()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
    return DisplayKind::Other;
}

Monitor monitor_from_gdk(GdkMonitor* monitor)
{
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work_area;
    gdk_monitor_get_workarea(monitor, &work_area);
    Monitor answer;
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may have no model name, and the name is then empty.
    answer.name = model ? model : "";
    answer.position = physical_position(geometry.x, geometry.y, scale);
    answer.size = physical_size(geometry.width, geometry.height, scale);
    answer.work_area_position = physical_position(work_area.x, work_area.y, scale);
    answer.work_area_size = physical_size(work_area.width, work_area.height, scale);
    answer.scale_factor = scale;
    return answer;
}

int screen_scale()
{
    GdkDisplay* display = gdk_display_get_default();
    // Only monitor 0's scale is used, matching the single screen-wide scale the header describes.
    if (!display || gdk_display_get_n_monitors(display) == 0) return 1;
    return gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
}

std::vector<Monitor> all_monitors()
{
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return monitors;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i)
        monitors.push_back(monitor_from_gdk(gdk_display_get_monitor(display, i)));
    return monitors;
}

std::optional<Monitor> primary_monitor_of_screen()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // When GDK reports no primary monitor, the first one stands in.
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    if (!primary) return std::nullopt;
    return monitor_from_gdk(primary);
}

std::optional<Monitor> monitor_containing(double x, double y)
{
    for (const Monitor& monitor : all_monitors()) {
        double left = monitor.position.x;
        double top = monitor.position.y;
        // The bounds are half-open. With two side-by-side monitors 3840 pixels wide at x 0 and x
        // 3840, the point x 3840 belongs only to the second one.
        if (x >= left && y >= top && x < left + monitor.size.width && y < top + monitor.size.height) return monitor;
    }
    return std::nullopt;
}

std::optional<PhysicalPoint> pointer_position()
{
    // GDK on Wayland answers the pointer's place inside whichever surface it is over, which
    // says nothing about the screen.
    if (display_kind() == DisplayKind::Wayland) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    double x = 0;
    double y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    // The pointer's logical screen position is scaled by the first monitor's factor; for example,
    // (100.5, 20) at scale 2 gives (201, 40).
    int scale = screen_scale();
    return PhysicalPoint{x * scale, y * scale};
}

} // namespace tovan

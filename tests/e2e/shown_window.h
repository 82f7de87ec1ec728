#pragma once

// Where the desktop shows a program's windows, and the pointer and keys that reach them. On an X
// display that is the X windows themselves (xdotool). Under the Wayland compositor that
// scripts/lib/desktop-session.sh starts (weston, with its debug protocol) a program cannot tell
// where its windows are, so the tests read the compositor's scene graph, and send keys and
// pointer moves to the X display that is the compositor's seat.

#include "base/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::e2e {

// Whether the tests run under the Wayland compositor of scripts/lib/desktop-session.sh
// (TOVAN_TEST_DESKTOP=wayland).
bool on_wayland();

// A visible top-level window. Its rectangle is on the screen (the compositor's output under
// Wayland) and covers the window's own contents: the title bar and shadow that GTK draws itself
// under Wayland are left out, as a window manager's frame is on X11.
struct ShownWindow {
    unsigned long xid = 0; // X11 only
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Under Wayland, the height of the title bar above the contents (0 without one), and the
    // window's application id, by which launchers group it with its desktop entry.
    int title_bar = 0;
    std::string app_id;
};

// Whether the program draws a title bar on the window (and under Wayland a shadow around it): the
// compositor's scene graph does not tell, so the caller says.
enum class Decoration { TitleBar, None };

// The visible top-level windows of the process, topmost first under Wayland; with `title`, only
// those titled exactly so.
std::vector<ShownWindow> shown_windows(pid_t pid, std::optional<std::string_view> title = std::nullopt,
                                       Decoration decoration = Decoration::TitleBar);
// The first of them titled `title`; none while there is none.
std::optional<ShownWindow> window_titled(pid_t pid, std::string_view title,
                                         Decoration decoration = Decoration::TitleBar);

// The whole view (the window with the shadow and title bar GTK draws) of the process's top-level
// window titled `title` that another weston with its debug protocol, at the socket
// `wayland_display`, shows; none while there is none.
std::optional<ShownWindow> compositor_view(const std::string& wayland_display, pid_t pid, std::string_view title);

// Runs xdotool, for at most ten seconds, on the display whose keyboard and pointer reach the
// windows; an error when it fails.
Status xdotool(const std::vector<std::string>& arguments);
// Gives the window the keyboard focus: on X11 directly, under Wayland with a click on its title
// bar, as a user would (an undecorated window has none to click).
Status focus(const ShownWindow& window);
// Clicks `button` at (x, y) of the window's contents.
Status click(const ShownWindow& window, int x, int y, int button = 1);

// Why a test that types the panel shortcut cannot run under the Wayland compositor: it gives keys
// to the focused window only, and offers no global shortcuts (it has no GlobalShortcuts portal).
inline constexpr std::string_view no_global_keys =
    "Under this Wayland compositor no program can take a global key: weston offers no "
    "GlobalShortcuts portal, so the panel shortcut typed on the keyboard cannot be tried here.";

// A picture of the whole screen as the desktop shows it, in a PNG file the caller removes: the
// seat's X display under Wayland, the X display otherwise. Under Wayland the compositor draws
// the pointer into the picture, so it is first moved to a corner outside `keep_clear`.
Result<std::string> screen_picture_file(const ShownWindow& keep_clear);

} // namespace tovan::e2e

#pragma once

// The panel: a small floating window showing the Studio's "/panel" page. It opens below (or
// above) the menu-bar icon, or at the top right of the screen under the pointer when there is no
// icon rectangle; it hides again on a second request, on focus loss or when its page asks. It is
// built on its first show, sharing the main window's web process, and then only shown and
// hidden, until that process ends: then it is dropped and built again on its next show.
//
// Threads: toggle_panel and hide_panel may be called from any thread. Each show runs on a thread
// of its own, which waits for the main thread's answers (visibility, the icon rectangle, the
// monitors), so it must never be one the main thread waits for.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/thread.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/command_args.h"
#include "framework/geometry.h"
#include "framework/window.h"
#include "panel/panel.h"

namespace tovan {

// The menu-bar icon's rectangle when a click on it asked for the panel; none otherwise.
using PanelAnchor = std::optional<Rect>;

// A rectangle in physical pixels, as the placement line writes it.
struct Area {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const Area&) const = default;
};

// Where the panel goes on a screen whose work area is `work_area` and whose scale factor is
// `scale`: just below the icon when the icon's centre is in the upper half of the work area,
// otherwise just above it, centred on it; without an icon, the top right corner. Always at least
// 8 points in from the work area's edges, or pinned to its top left when the panel does not fit.
PhysicalPosition place_panel(const std::optional<Area>& icon, const Area& work_area, double scale);

// "tovan-panel: placed at <x>,<y> px (icon <Some(Area {...})|None>, work area Area {...}, scale <s>)"
// with a line feed. When the window system does not let the panel be moved there (a Wayland
// compositor places windows itself), the line goes on to say so and why.
std::string placement_line(PhysicalPosition position, const std::optional<Area>& icon, const Area& work_area,
                           double scale);

// Managed state of the panel: the moment of the last hide (PANEL_HIDDEN_AT), on the panel's clock.
struct PanelState {
    explicit PanelState(Clock& panel_clock) : clock(panel_clock) {}
    Clock& clock;
    std::mutex mutex;
    std::optional<Instant> PANEL_HIDDEN_AT;
    // Held while a show thread builds the window, so that two shows never both try.
    std::mutex build_mutex;
};

// The application's PanelState; registered with the system clock on first use unless the program
// registered one before.
std::shared_ptr<PanelState> panel_state(const AppHandle& app);

// Hides the window "panel" when it exists (an error is ignored), then notes the moment.
void hide_panel(const AppHandle& app);

// Hides the panel, then destroys its window on a later turn of the main loop; the next show
// builds it again. For a panel whose page ended with its engine process. Main thread.
void discard_panel(const AppHandle& app);

// What building and showing the panel needs from the rest of the program.
struct PanelDeps {
    // Starts a plain detached thread; the program's ends the process when the system refuses.
    ThreadStarter start_thread;
    // Whether the Studio answers; asked (off the main thread) before the panel is first built.
    std::function<bool(const AppHandle&)> studio_is_alive;
    // Shown instead of a panel that cannot be built.
    std::function<void(const AppHandle&)> show_main_window;
    // The panel window's handlers, made when it is built, for the Studio port then in use.
    std::function<NavigationHandler(const AppHandle&, std::uint16_t port)> navigation_handler;
    std::function<NewWindowHandler(std::uint16_t port)> new_window_handler;
};

// The panel as the shell's handlers reach it.
class PanelWindow final : public PanelControl {
public:
    explicit PanelWindow(PanelDeps deps);

    void toggle(const AppHandle& app, std::optional<Rect> anchor) override { toggle_panel(app, anchor); }
    void hide(const AppHandle& app) override { hide_panel(app); }
    void discard(const AppHandle& app) override { discard_panel(app); }

    // Hides a visible panel; otherwise, unless a hide happened less than 350 ms ago, starts a
    // show thread and returns.
    void toggle_panel(const AppHandle& app, PanelAnchor anchor);
    // The body of a show thread: builds the panel when it does not exist yet (or shows the main
    // window instead when the Studio does not answer or the window cannot be built), places it,
    // shows and focuses it and tells its page.
    void show_panel_thread(const AppHandle& app, PanelAnchor anchor, std::uint16_t port);

private:
    PanelDeps m_deps;
};

// The panel window's configuration for the Studio on `port`.
WindowConfig panel_window_config(std::uint16_t port);

// Command bodies, for the panel page only. tovan_panel_hide hides the panel; tovan_panel_open
// (optional argument "taskId") hides it and brings the main window forward, opening the task
// when its id is valid. Both answer null.
void tovan_panel_hide(CommandCall& call);
void tovan_panel_open(CommandCall& call);
inline constexpr ArgSpec PANEL_OPEN_ARGS[] = {{"taskId", ArgType::OptionalText}};

} // namespace tovan

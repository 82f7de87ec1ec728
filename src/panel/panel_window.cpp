/*
 * Builds, places, shows and hides the floating panel window, and serves the panel page's two
 * commands. toggle_panel hides a visible panel, or, unless the last hide was under 350 ms ago,
 * starts a detached thread running show_panel_thread. That thread finds or builds the window under
 * PanelState's build_mutex, has place compute and log a position from the anchor or the tray
 * icon's rectangle, then shows and focuses it and calls a page function. hide_panel records each
 * hide's moment in the shared PanelState, and toggle_panel reads it for the reopen guard.
 * discard_panel hides at once and destroys the window on a later main-loop turn.
 */
#include "panel/panel_window.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "framework/tray.h"
#include "shell/callers.h"
#include "shell/main_window.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"

namespace tovan {

namespace {

// Used when studio_port_of answers 0.
constexpr std::uint16_t DEFAULT_STUDIO_PORT = 4317;
constexpr auto REOPEN_GUARD = std::chrono::milliseconds(350);
constexpr double PANEL_WIDTH = 360;
constexpr double PANEL_HEIGHT = 580;
// In points; place_panel multiplies it by the screen's scale factor, as it does the width and
// height.
constexpr double PANEL_MARGIN = 8;
constexpr std::string_view PANEL_TITLE = "Tovan panel";
constexpr std::string_view REFUSAL = "Only the Tovan panel can ask this.";
constexpr std::string_view NO_SCREEN_TEXT = "no screen found for the panel; it opens where the system puts it";

// A port of 0 counts as none, so the panel falls back to 4317.
std::uint16_t panel_port(const AppHandle& app)
{
    std::uint16_t port = studio_port_of(app);
    return port == 0 ? DEFAULT_STUDIO_PORT : port;
}

// The shortest text that reads back to the same double.
std::string shortest(double value)
{
    // With no format argument to_chars writes the shortest round-trip form, and 64 bytes is more
    // than any double needs.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return "NaN";
    return std::string(buffer, end);
}

// As a record field shows a double: always with a fraction part ("0.0", "1512.0").
std::string field_value(double value)
{
    std::string text = shortest(value);
    // Adds ".0" only to finite values without a fraction or exponent: 1512 gives "1512.0", 0.5
    // stays "0.5", 1e+20 stays, and "inf" is left alone.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string area_text(const Area& area)
{
    return "Area { x: " + field_value(area.x) + ", y: " + field_value(area.y) + ", w: " + field_value(area.w) +
           ", h: " + field_value(area.h) + " }";
}

// Halves away from zero, held to the signed 32-bit range.
std::int32_t nearest_int32(double value)
{
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    if (std::isnan(value)) return 0;
    // The value is clamped before the cast, because converting an out-of-range double to int32 is
    // undefined: 2.5 gives 3, -2.5 gives -3, and 1e12 gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(std::round(value), low, high));
}

// isnormal already rejects zero, subnormals, infinities and NaN; the sign test rejects negatives.
bool is_usable_scale(double scale) { return std::isnormal(scale) && scale > 0; }

// The icon's rectangle in physical pixels; a logical one is scaled by the panel window's factor.
Area icon_area(const Rect& rect, double factor)
{
    // A zero, negative, NaN or infinite factor stops the program here instead of yielding a
    // meaningless area.
    if (!is_usable_scale(factor)) fatal_error("the panel's scale factor is not a positive number");
    Area area;
    std::visit(
        [&](const auto& position) {
            using P = std::decay_t<decltype(position)>;
            // Position and size are visited separately, because either one may be logical or
            // physical; logical (100, 10) at factor 2 becomes (200, 20), while physical values
            // pass through unchanged.
            double f = std::is_same_v<P, LogicalPosition> ? factor : 1.0;
            area.x = static_cast<double>(position.x) * f;
            area.y = static_cast<double>(position.y) * f;
        },
        rect.position);
    std::visit(
        [&](const auto& size) {
            using S = std::decay_t<decltype(size)>;
            double f = std::is_same_v<S, LogicalSize> ? factor : 1.0;
            area.w = static_cast<double>(size.width) * f;
            area.h = static_cast<double>(size.height) * f;
        },
        rect.size);
    return area;
}

// A failed query and an answer of no monitor both come out as none.
std::optional<Monitor> found(const Result<std::optional<Monitor>>& answer) { return answer ? *answer : std::nullopt; }

// The screen under the icon's centre (also tried in logical points), else the primary one.
std::optional<Monitor> screen_for_icon(const AppHandle& app, const Area& icon, double factor)
{
    // Icon (2000, 0, 24, 24) at factor 2 has its centre at (2012, 12); the second lookup tries
    // (1006, 6).
    const double cx = icon.x + icon.w / 2;
    const double cy = icon.y + icon.h / 2;
    if (auto monitor = found(app.monitor_from_point(cx, cy))) return monitor;
    if (auto monitor = found(app.monitor_from_point(cx / factor, cy / factor))) return monitor;
    return found(app.primary_monitor());
}

// The screen under the pointer, else the primary one.
std::optional<Monitor> screen_for_pointer(const AppHandle& app)
{
    // If the cursor position cannot be read, the primary monitor is used.
    if (Result<PhysicalPoint> cursor = app.cursor_position()) {
        if (auto monitor = found(app.monitor_from_point(cursor->x, cursor->y))) return monitor;
    }
    return found(app.primary_monitor());
}

std::optional<Rect> menu_bar_icon_rect(const AppHandle& app)
{
    // With no tray icon, or an error reading its rectangle, there is no rectangle, and the caller
    // places by the pointer instead.
    std::optional<TrayIcon> tray = app.tray_by_id(tray_icon_id);
    if (!tray) return std::nullopt;
    Result<std::optional<Rect>> rect = tray->rect();
    return rect ? *rect : std::nullopt;
}

void place(const AppHandle& app, const Window& panel, const PanelAnchor& anchor)
{
    // An anchor passed by the caller wins over the tray icon's current rectangle.
    std::optional<Rect> rect = anchor ? anchor : menu_bar_icon_rect(app);
    std::optional<Area> icon;
    std::optional<Monitor> screen;
    if (rect) {
        Result<double> factor = panel.scale_factor();
        // The panel window's factor falls back to 1.0 when it cannot be read, so only a bad factor
        // the window actually reports reaches icon_area's fatal check.
        double f = factor ? *factor : 1.0;
        icon = icon_area(*rect, f);
        screen = screen_for_icon(app, *icon, f);
    } else {
        screen = screen_for_pointer(app);
    }
    if (!screen) {
        log_line(LogLevel::Warning, log_prefix::panel, NO_SCREEN_TEXT);
        // The window is not moved, but the caller still shows it.
        return;
    }
    // The monitor's integer work area, in physical pixels, converted to doubles for place_panel.
    const Area work{
        static_cast<double>(screen->work_area_position.x), static_cast<double>(screen->work_area_position.y),
        static_cast<double>(screen->work_area_size.width), static_cast<double>(screen->work_area_size.height)};
    PhysicalPosition position = place_panel(icon, work, screen->scale_factor);
    std::string line = placement_line(position, icon, work, screen->scale_factor);
    // A window system that places windows itself (Wayland) keeps the panel where it puts it.
    if (Status moved = panel.set_position(position); !moved) {
        // Drops the line's final line feed, so the appended text, which ends with its own line
        // feed, stays on the same line.
        line.pop_back();
        line += "; not moved there (" + moved.error() +
                "): the panel opens where the window system puts it, asked "
                "to stay above other windows\n";
    }
    // The placement line carries its prefix and end for its readers; the log adds them itself.
    std::string_view text = line;
    // The line must begin with exactly log_prefix::panel's characters and end with one line feed,
    // since these fixed lengths are cut off blindly.
    text.remove_prefix(log_prefix::panel.size());
    text.remove_suffix(1);
    log_line(LogLevel::Info, log_prefix::panel, text);
}

} // namespace

// At scale 2 on a work area of (0, 0, 3840, 2160), the panel is 720 by 1160 with a margin of 16,
// so x is limited to 16..3104 and y to 16..984. Without an icon it goes to (3104, 16). For an icon
// at (3000, 0, 48, 48), x is 3024 - 360 = 2664, and since the icon's centre y of 24 lies in the
// upper half, y is 48 + 16 = 64.
PhysicalPosition place_panel(const std::optional<Area>& icon, const Area& work, double scale)
{
    const double width = PANEL_WIDTH * scale;
    const double height = PANEL_HEIGHT * scale;
    const double margin = PANEL_MARGIN * scale;
    const double min_x = work.x + margin;
    // std::max keeps each upper bound at or above its lower bound, which std::clamp requires; a
    // panel too large to fit then pins to the minimum.
    const double max_x = std::max(work.x + work.w - width - margin, min_x);
    const double min_y = work.y + margin;
    const double max_y = std::max(work.y + work.h - height - margin, min_y);
    double x0 = max_x;
    double y0 = min_y;
    if (icon) {
        x0 = icon->x + icon->w / 2 - width / 2;
        y0 = icon->y + icon->h / 2 < work.y + work.h / 2 ? icon->y + icon->h + margin : icon->y - height - margin;
    }
    return PhysicalPosition{nearest_int32(std::clamp(x0, min_x, max_x)), nearest_int32(std::clamp(y0, min_y, max_y))};
}

// Area fields are printed through field_value, so an icon prints as "Some(Area { x: 3000.0, ...
// })", while the scale uses shortest and a scale of 2 prints as "2".
std::string placement_line(PhysicalPosition position, const std::optional<Area>& icon, const Area& work_area,
                           double scale)
{
    return "tovan-panel: placed at " + std::to_string(position.x) + "," + std::to_string(position.y) + " px (icon " +
           (icon ? "Some(" + area_text(*icon) + ")" : std::string("None")) + ", work area " + area_text(work_area) +
           ", scale " + shortest(scale) + ")\n";
}

std::shared_ptr<PanelState> panel_state(const AppHandle& app)
{
    // Returns null only if the state cannot be found even after registering one; every caller then
    // skips its state work.
    if (auto state = app.try_state<PanelState>()) return state;
    app.manage<PanelState>(system_clock());
    return app.try_state<PanelState>();
}

void hide_panel(const AppHandle& app)
{
    // The hide's result is ignored, and the moment is recorded even when no window exists.
    if (std::optional<Window> panel = app.get_window(panel_window_label)) (void)panel->hide();
    std::shared_ptr<PanelState> state = panel_state(app);
    if (!state) return;
    // The clock is read before the lock, so concurrent hides can reach the lock out of order; the
    // check below keeps the later moment.
    const Instant now = state->clock.now();
    std::lock_guard lock(state->mutex);
    // The moment only moves forward.
    if (!state->PANEL_HIDDEN_AT || *state->PANEL_HIDDEN_AT < now) state->PANEL_HIDDEN_AT = now;
}

void discard_panel(const AppHandle& app)
{
    // The panel disappears at once; only destroying the window waits.
    hide_panel(app);
    // Not from inside the engine's own report of the end: the window goes on the next turn.
    app.post([app] {
        if (std::optional<Window> panel = app.get_window(panel_window_label)) (void)panel->destroy();
    });
}

WindowConfig panel_window_config(std::uint16_t port)
{
    WindowConfig config;
    config.label = std::string(panel_window_label);
    config.title = std::string(PANEL_TITLE);
    config.url = "http://127.0.0.1:" + std::to_string(port) + "/panel";
    config.width = PANEL_WIDTH;
    config.height = PANEL_HEIGHT;
    config.resizable = false;
    config.minimizable = false;
    config.maximizable = false;
    config.decorations = false;
    config.transparent = true;
    config.always_on_top = true;
    config.shadow = true;
    // The window is built hidden, so it can be positioned by place before show_panel_thread shows
    // it.
    config.visible = false;
    config.web_process_of = std::string(main_window_label);
    return config;
}

PanelWindow::PanelWindow(PanelDeps deps) : m_deps(std::move(deps)) {}

void PanelWindow::toggle_panel(const AppHandle& app, PanelAnchor anchor)
{
    // The port is read on the calling thread and handed to the show thread.
    const std::uint16_t port = panel_port(app);
    if (std::optional<Window> panel = app.get_window(panel_window_label)) {
        // If visibility cannot be read, the panel counts as hidden and the request goes on toward
        // a show.
        Result<bool> visible = panel->is_visible();
        if (visible && *visible) {
            hide_panel(app);
            return;
        }
    }
    if (std::shared_ptr<PanelState> state = panel_state(app)) {
        const Instant now = state->clock.now();
        std::lock_guard lock(state->mutex);
        // The guard applies only to a hidden panel. After a hide at time t, a toggle at t + 200 ms
        // does nothing, while one at t + 400 ms shows the panel.
        if (state->PANEL_HIDDEN_AT && now - *state->PANEL_HIDDEN_AT < REOPEN_GUARD) return;
    }
    // The thread keeps its own copy of what it needs.
    m_deps.start_thread("tovan-panel-show", [deps = m_deps, app, anchor = std::move(anchor), port] {
        // A temporary PanelWindow built from the copied deps runs the show, so this object is
        // never touched from the thread.
        PanelWindow(deps).show_panel_thread(app, anchor, port);
    });
}

void PanelWindow::show_panel_thread(const AppHandle& app, PanelAnchor anchor, std::uint16_t port)
{
    std::optional<Window> panel;
    {
        std::shared_ptr<PanelState> state = panel_state(app);
        if (!state) return;
        // The lock spans both the lookup and the build, so a second concurrent show finds the
        // first one's window instead of building another. It is released before placing and
        // showing.
        std::lock_guard building(state->build_mutex);
        panel = app.get_window(panel_window_label);
        if (!panel) {
            // A missing studio_is_alive dependency counts as the Studio not answering.
            if (!m_deps.studio_is_alive || !m_deps.studio_is_alive(app)) {
                if (m_deps.show_main_window) m_deps.show_main_window(app);
                return;
            }
            WindowBuilder builder(app, panel_window_config(port));
            // Both handlers are optional; a window is built without any that were not supplied.
            if (m_deps.navigation_handler) builder.on_navigation(m_deps.navigation_handler(app, port));
            if (m_deps.new_window_handler) builder.on_new_window(m_deps.new_window_handler(port));
            Result<Window> built = builder.build();
            if (!built) {
                if (m_deps.show_main_window) m_deps.show_main_window(app);
                return;
            }
            panel = std::move(built).value();
        }
    }
    place(app, *panel, anchor);
    (void)panel->show();
    (void)panel->set_focus();
    (void)panel->eval(page_function_script("tovanPanelShown"));
}

void tovan_panel_hide(CommandCall& call)
{
    // The caller is checked before the panel is touched.
    if (!caller_is_panel(call.app, call.caller_page)) {
        call.reply.reject(std::string(REFUSAL));
        return;
    }
    hide_panel(call.app);
    call.reply.resolve(nullptr);
}

void tovan_panel_open(CommandCall& call)
{
    const std::optional<std::string>& task_id = call.args.optional_text("taskId");
    if (!caller_is_panel(call.app, call.caller_page)) {
        call.reply.reject(std::string(REFUSAL));
        return;
    }
    hide_panel(call.app);
    // With no main window, the panel is still hidden and the call still resolves.
    if (std::optional<Window> main = call.app.get_window(main_window_label)) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
        (void)main->eval("window.tovanDesktopHidden=false");
        // An invalid task id is skipped silently, and the reply is still null.
        if (task_id && is_valid_task_id(*task_id)) (void)main->eval(page_function_script("tovanOpenTask", {*task_id}));
    }
    call.reply.resolve(nullptr);
}

} // namespace tovan

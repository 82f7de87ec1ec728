#pragma once

// Window: a handle to one window and the web view it holds (both carry the same label).
// Handles are cheap to copy and may be used from any thread: every request is carried out on
// the main thread (at once when the caller is on it, otherwise the caller waits). Every request
// can fail: the window may be gone, the event loop may have ended, or the window system may
// refuse; the error says which.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/geometry.h"
#include "framework/window_config.h"

namespace tovan {

class Window {
public:
    Window(AppHandle app, std::string label);

    const std::string& label() const { return m_label; }
    const AppHandle& app() const { return m_app; }

    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status set_focus() const;
    // A close request, exactly like the window's close button: the window-event handler sees
    // it and may prevent it.
    Status close() const;
    // Destroys the window and its web view at once, without a close request: for a window that
    // is to be built afresh. The window-event handler sees it destroyed.
    Status destroy() const;

    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_focused() const;

    Result<std::optional<Monitor>> current_monitor() const;
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    Result<PhysicalPoint> cursor_position() const;

    // With the window manager's frame.
    Result<PhysicalSize> outer_size() const;
    // Without the frame, like the size set_size sets.
    Result<PhysicalSize> inner_size() const;
    Status set_size(PhysicalSize size) const;
    Status set_position(PhysicalPosition position) const;
    Result<double> scale_factor() const;

    Result<Theme> theme() const;
    // No theme follows the system.
    Status set_theme(std::optional<Theme> theme) const;
    // The count shown on the application's launcher icon; none removes it.
    Status set_badge_count(std::optional<int64_t> count) const;

    // The web view's current page.
    Result<std::string> url() const;
    // Loads `url` in the web view. The window's navigation handler decides first.
    Status navigate(std::string url) const;
    // Runs `script` in the page; its result is not reported.
    Status eval(std::string script) const;

private:
    AppHandle m_app;
    std::string m_label;
};

class WebViewOpener;

// A page asked for a new window (window.open, a link with a new-window target).
struct NewWindowRequest {
    std::string url;
    // The size and position the page asked for in its window features, when it asked.
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> size;
    // The opener's web view configuration. A window built for this request must be built with
    // it (WindowBuilder::opener), as the web engine requires.
    std::shared_ptr<const WebViewOpener> opener;
};

// Decides whether the web view may load `url`: true loads it, false refuses silently. Called
// on the main thread before every navigation of the window's web view, its first page included,
// except a load that may be an inner frame's own (NavigationSource::MaybeFrame), which is
// refused without asking: the handler decides for the page, and may open another program.
using NavigationHandler = std::function<bool(const std::string& url)>;

// Answers a page's request for a new window: the window built for it, or none to refuse.
// Called on the main thread.
using NewWindowHandler = std::function<std::optional<Window>(const std::string& url, const NewWindowRequest& request)>;

// Builds a window from a configuration entry or from code. Without a navigation handler every
// navigation loads; without a new-window handler every new window is refused.
class WindowBuilder {
public:
    WindowBuilder(AppHandle app, WindowConfig config);

    WindowBuilder& on_navigation(NavigationHandler handler);
    WindowBuilder& on_new_window(NewWindowHandler handler);
    // Builds the web view with the configuration of the page that asked for this window.
    WindowBuilder& opener(const NewWindowRequest& request);

    // Any thread. Fails when a window with the label exists, when the loop has ended, or when
    // the window system cannot build it.
    Result<Window> build();

private:
    AppHandle m_app;
    WindowConfig m_config;
    NavigationHandler m_on_navigation;
    NewWindowHandler m_on_new_window;
    std::shared_ptr<const WebViewOpener> m_opener;
};

} // namespace tovan

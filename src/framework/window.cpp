/*
 * Carries each Window request to the main thread through the application handle, and builds
 * windows there. Most requests go through window_request, which finds the backend window by label
 * only when the task runs. Closing, destroying and building go to the application core instead,
 * because they change which windows exist. Monitor and cursor queries do not concern this window
 * and are passed straight to the handle.
 */
#include "framework/window.h"

#include <utility>

#include "framework/app_core.h"

namespace tovan {

namespace {

// Runs `request` on the window's backend object on the main thread.
template <typename F>
auto window_request(const AppHandle& app, const std::string& label, F request)
{
    using Answer = std::invoke_result_t<F&, BackendWindow&>;
    // The handle, label and request are captured by value, so the task owns what it uses while it
    // runs on the main thread. Answer is the request's own return type (Status for show,
    // Result<bool> for is_visible), so the missing-window failure is returned as that same type.
    return app.invoke([app, label, request]() mutable -> Answer {
        BackendWindow* window = AppCoreAccess::core(app).find_window(label);
        // The handle holds no pointer to the window, only its label, so a window destroyed since
        // the handle was made is answered with this error instead of being used.
        if (window == nullptr) return fail("The window \"" + label + "\" does not exist.");
        return request(*window);
    });
}

} // namespace

// Only stores the handle and label; no window needs to exist yet, and none is looked up until a
// request runs.
Window::Window(AppHandle app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) {}

Status Window::show() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.show(); });
}

Status Window::hide() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.hide(); });
}

Status Window::unminimize() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.unminimize(); });
}

Status Window::set_focus() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.set_focus(); });
}

Status Window::close() const
{
    // The close request goes to the core rather than the backend window, so it passes through the
    // window-event handler as the close button does. Local copies let the task capture by value
    // instead of capturing this.
    AppHandle app = m_app;
    std::string label = m_label;
    return m_app.invoke([app, label] { return AppCoreAccess::core(app).close_window(label); });
}

Status Window::destroy() const
{
    // The same pattern as close, but through the core's discard_window, which leaves no close
    // request to prevent.
    AppHandle app = m_app;
    std::string label = m_label;
    return m_app.invoke([app, label] { return AppCoreAccess::core(app).discard_window(label); });
}

Result<bool> Window::is_visible() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.is_visible(); });
}

Result<bool> Window::is_minimized() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.is_minimized(); });
}

Result<bool> Window::is_focused() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.is_focused(); });
}

Result<std::optional<Monitor>> Window::current_monitor() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.current_monitor(); });
}

// These use the application handle alone, so a missing window is never the reason they fail.
Result<std::optional<Monitor>> Window::primary_monitor() const { return m_app.primary_monitor(); }

Result<std::optional<Monitor>> Window::monitor_from_point(double x, double y) const
{
    return m_app.monitor_from_point(x, y);
}

Result<PhysicalPoint> Window::cursor_position() const { return m_app.cursor_position(); }

Result<PhysicalSize> Window::outer_size() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.outer_size(); });
}

Result<PhysicalSize> Window::inner_size() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.inner_size(); });
}

Status Window::set_size(PhysicalSize size) const
{
    return window_request(m_app, m_label, [size](BackendWindow& w) { return w.set_size(size); });
}

Status Window::set_position(PhysicalPosition position) const
{
    return window_request(m_app, m_label, [position](BackendWindow& w) { return w.set_position(position); });
}

Result<double> Window::scale_factor() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.scale_factor(); });
}

Result<Theme> Window::theme() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.theme(); });
}

Status Window::set_theme(std::optional<Theme> theme) const
{
    return window_request(m_app, m_label, [theme](BackendWindow& w) { return w.set_theme(theme); });
}

Status Window::set_badge_count(std::optional<int64_t> count) const
{
    return window_request(m_app, m_label, [count](BackendWindow& w) { return w.set_badge_count(count); });
}

Result<std::string> Window::url() const
{
    return window_request(m_app, m_label, [](BackendWindow& w) { return w.url(); });
}

Status Window::navigate(std::string url) const
{
    // The string is moved into the task, which owns it while the main thread runs it.
    return window_request(m_app, m_label, [url = std::move(url)](BackendWindow& w) { return w.navigate(url); });
}

Status Window::eval(std::string script) const
{
    return window_request(m_app, m_label, [script = std::move(script)](BackendWindow& w) { return w.eval(script); });
}

// --- WindowBuilder.

WindowBuilder::WindowBuilder(AppHandle app, WindowConfig config) : m_app(std::move(app)), m_config(std::move(config)) {}

WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler)
{
    // Each setter replaces any earlier handler and returns the builder so that calls chain.
    m_on_navigation = std::move(handler);
    return *this;
}

WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler)
{
    m_on_new_window = std::move(handler);
    return *this;
}

WindowBuilder& WindowBuilder::opener(const NewWindowRequest& request)
{
    // Only the opener configuration is kept; the request's url, size and position are not applied
    // here and reach the window only through the WindowConfig.
    m_opener = request.opener;
    return *this;
}

Result<Window> WindowBuilder::build()
{
    AppHandle app = m_app;
    // Copies of the configuration, handlers and opener go into the task, so the builder keeps its
    // state after build. The core does the building on the main thread.
    return m_app.invoke(
        [app, config = m_config, on_navigation = m_on_navigation, on_new_window = m_on_new_window, opener = m_opener] {
            return AppCoreAccess::core(app).build_window(config, on_navigation, on_new_window, opener);
        });
}

} // namespace tovan

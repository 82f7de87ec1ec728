/*
 * Each TrayIcon request becomes a closure that app.invoke runs on the main thread. There the tray
 * is looked up by id in the application core and the backend object answers. The handle holds only
 * the AppHandle and the id, so when no tray has that id a request returns a does-not-exist error
 * instead of reaching the backend.
 */
#include "framework/tray.h"

#include <utility>

#include "framework/app_core.h"

namespace tovan {

namespace {

// Runs `request` on the tray's backend object on the main thread.
template <typename F>
auto tray_request(const AppHandle& app, const std::string& id, F request)
{
    using Answer = std::invoke_result_t<F&, BackendTray&>;
    // The closure captures copies of app, id and request, so it does not refer to the caller's
    // locals when it runs on the main thread.
    return app.invoke([app, id, request]() mutable -> Answer {
        BackendTray* tray = AppCoreAccess::core(app).find_tray(id);
        // Answer must be constructible from fail(...), which Status and
        // Result<std::optional<Rect>> both are.
        if (tray == nullptr) return fail("The menu-bar item \"" + id + "\" does not exist.");
        return request(*tray);
    });
}

} // namespace

TrayIcon::TrayIcon(AppHandle app, std::string id) : m_app(std::move(app)), m_id(std::move(id)) {}

Status TrayIcon::set_icon(RgbaImage icon) const
{
    return tray_request(m_app, m_id, [icon = std::move(icon)](BackendTray& t) { return t.set_icon(icon); });
}

Status TrayIcon::set_tooltip(std::string tooltip) const
{
    return tray_request(m_app, m_id, [tooltip = std::move(tooltip)](BackendTray& t) { return t.set_tooltip(tooltip); });
}

Status TrayIcon::set_title(std::optional<std::string> title) const
{
    return tray_request(m_app, m_id, [title = std::move(title)](BackendTray& t) { return t.set_title(title); });
}

Status TrayIcon::set_item_text(std::string item_id, std::string text) const
{
    return tray_request(m_app, m_id, [item_id = std::move(item_id), text = std::move(text)](BackendTray& t) {
        return t.set_item_text(item_id, text);
    });
}

Status TrayIcon::set_item_checked(std::string item_id, bool checked) const
{
    return tray_request(m_app, m_id, [item_id = std::move(item_id), checked](BackendTray& t) {
        return t.set_item_checked(item_id, checked);
    });
}

Result<std::optional<Rect>> TrayIcon::rect() const
{
    return tray_request(m_app, m_id, [](BackendTray& t) { return t.rect(); });
}

} // namespace tovan

/*
 * Routes the framework's events to the shell's reactions. Window events first send the end of a
 * page's engine process to page recovery, then split by label between the main window and the
 * panel. Page loads feed the main page's load status, a retry piece in the query, the splash
 * page's status replay and the pending desktop action. Slower work runs on named threads started
 * with start_thread rather than in the handler. This covers the delayed focus-loss check, a close
 * that may need the page, and delivery of the pending action. The "Close Window" menu item sends
 * the same close request as the window's close button.
 */
#include "main/event_handlers.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "confirm/decision_check.h"
#include "framework/assets.h"
#include "framework/context.h"
#include "framework/tray.h"
#include "shell/callers.h"
#include "shell/page_call.h"
#include "main/desktop_action.h"
#include "main/launch_actions.h"
#include "main/page_recovery.h"
#include "main/single_instance.h"

namespace tovan {

namespace {

using namespace std::chrono_literals;

// Compared with whole '&'-separated pieces, so "retry=10" or "xretry=1" does not match.
constexpr std::string_view retry_query_piece = "retry=1";
constexpr auto focus_loss_check_delay = 400ms;

std::string boolean_text(bool value) { return value ? "true" : "false"; }

// Example: for the query "a=2&retry=1", the first piece is "a=2". The rest then becomes "retry=1",
// find returns npos, and the whole rest matches. An absent query gives false; an empty one gives a
// single empty piece, which does not match.
bool query_asks_retry(const Url& url)
{
    std::optional<std::string> query = url.query();
    if (!query) return false;
    std::string_view rest(*query);
    for (;;) {
        auto end = rest.find('&');
        if (rest.substr(0, end) == retry_query_piece) return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

// The action file is named by the identifier and the Studio port, so only the instance serving
// that port takes it. Taking it also deletes it.
void take_pending_action(const ShellServices& services, const AppHandle& app, std::uint16_t port)
{
    // A folder that cannot be trusted was reported at start-up; it holds no action.
    auto folder = instance_folder(temporary_folder(services.host), app.config().identifier);
    if (!folder) return;
    auto path = desktop_action_file_path(*folder, app.config().identifier, port);
    std::optional<DesktopAction> action = take_desktop_action(path, services.clock->wall_now());
    if (!action) return;
    // Delivery waits on its own thread, so the load handler returns at once.
    start_thread(services, "pending-action",
                 [services, app, action = *action] { deliver_pending_action_later(services, app, action); });
}

void handle_main_window_event(const ShellServices& services, const Window& window, WindowEvent& event)
{
    const AppHandle& app = window.app();
    switch (event.kind) {
    case WindowEventKind::Focused:
        // The focus flag reaches the page as a global set by script; a failed eval is ignored.
        if (auto main = app.get_window(main_window_label))
            (void)main->eval("window.tovanDesktopFocused=" + boolean_text(event.focused));
        if (event.focused) {
            report_main_hidden(app, false);
        } else {
            // Losing the focus does not report the window as hidden straight away;
            // report_main_hidden_later checks again after a delay.
            start_thread(services, "focus-check", [services, window] { report_main_hidden_later(services, window); });
        }
        return;
    case WindowEventKind::Resized:
        // If the minimised state cannot be read, nothing is reported.
        if (Result<bool> minimized = window.is_minimized()) report_main_hidden(app, *minimized);
        return;
    case WindowEventKind::CloseRequested:
        // Without the tray icon the close goes ahead normally; the window can only be hidden while
        // the icon exists.
        if (!app.tray_by_id(tray_icon_id)) return;
        event.prevent_close();
        start_thread(services, "main-close", [services, window] { handle_main_close(services, window); });
        return;
    case WindowEventKind::Destroyed:
    case WindowEventKind::WebProcessEnded:
        return;
    }
}

void handle_panel_event(const ShellServices& services, const Window& panel, WindowEvent& event)
{
    if (event.kind == WindowEventKind::CloseRequested) {
        event.prevent_close();
        if (services.panel) services.panel->hide(panel.app());
        return;
    }
    // Apart from close requests, only a loss of focus matters to the panel.
    if (event.kind != WindowEventKind::Focused || event.focused) return;
    // A running decision check holds the lock; the panel stays while its prompt is open.
    if (!decision_check_idle(panel.app())) return;
    if (services.panel) services.panel->hide(panel.app());
}

// The label of the first window that says it has the focus.
std::optional<std::string> focused_window_label(const AppHandle& app)
{
    for (const Window& window : app.windows()) {
        // A window whose focus query fails counts as not focused.
        if (Result<bool> focused = window.is_focused(); focused && *focused) return window.label();
    }
    return std::nullopt;
}

} // namespace

void handle_run_event(const ShellServices& services, const AppHandle& app, const RunEvent& event)
{
    switch (event.kind) {
    case RunEventKind::Exit:
        if (services.studio) services.studio->stop_on_exit(app);
        return;
    case RunEventKind::Reopen:
        // Only when no window is visible; otherwise the reopen changes nothing.
        if (!event.has_visible_windows) show_main_window(app);
        return;
    case RunEventKind::Ready:
        return;
    }
}

void handle_page_load(const ShellServices& services, const Window& webview, const PageLoadEvent& event)
{
    const AppHandle& app = webview.app();
    Result<Url> url = parse_url(event.url);
    if (webview.label() == main_window_label)
        note_main_page_load(app, event.phase == PageLoadPhase::Finished && url &&
                                     is_studio_origin(*url, studio_port_of(app)));
    if (event.phase != PageLoadPhase::Finished) return;
    if (!url) return;
    // Checked for every window, but only the main window's reload pause is lifted.
    if (query_asks_retry(*url)) {
        // "Try again" on the splash page: a page that had stopped being reloaded is reloaded again.
        if (webview.label() == main_window_label) resume_main_page_reloads(app);
        if (services.studio) services.studio->start(app);
    }
    // The splash page drops a status sent before its script ran; show the latest one again.
    if (webview.label() == main_window_label && is_app_asset_url(*url) && services.studio)
        services.studio->replay_status(app);
    std::uint16_t port = studio_port_of(app);
    if (is_studio_main_page(webview.label(), *url, port)) take_pending_action(services, app, port);
}

void handle_window_event(const ShellServices& services, const Window& window, WindowEvent& event)
{
    if (event.kind == WindowEventKind::WebProcessEnded) {
        // Handled for every window before the label dispatch below, panel and popups included.
        handle_web_process_end(services, window, event);
        return;
    }
    if (window.label() == main_window_label) {
        handle_main_window_event(services, window, event);
    } else if (window.label() == panel_window_label) {
        handle_panel_event(services, window, event);
    }
}

Result<Menu> build_app_menu(const AppHandle& app)
{
    const PackageInfo& package = app.package_info();
    using P = PredefinedItem;
    auto item = MenuEntry::predefined_item;
    Menu menu;
    menu.entries = {
        MenuEntry::submenu(package.name, {MenuEntry::about(package.name, package.version), MenuEntry::separator(),
                                          item(P::Services), MenuEntry::separator(), item(P::Hide), item(P::HideOthers),
                                          item(P::ShowAll), MenuEntry::separator(), item(P::Quit)}),
        MenuEntry::submenu("File", {MenuEntry::item(std::string(close_window_item_id), "Close Window", "CmdOrCtrl+W")}),
        MenuEntry::submenu("Edit", {item(P::Undo), item(P::Redo), MenuEntry::separator(), item(P::Cut), item(P::Copy),
                                    item(P::Paste), item(P::SelectAll)}),
        MenuEntry::submenu("View", {item(P::Fullscreen)}),
        MenuEntry::submenu("Window", {item(P::Minimize), item(P::Maximize)}, SubmenuRole::Window),
        MenuEntry::submenu("Help", {}, SubmenuRole::Help),
    };
    // The menu is checked before it is handed to the framework, and a validation failure is
    // returned as this function's error.
    if (Status valid = validate_menu(menu); !valid) return fail(valid.error());
    return menu;
}

void handle_menu_event(const AppHandle& app, const MenuEvent& event)
{
    if (event.id != close_window_item_id) return;
    std::optional<std::string> focused = focused_window_label(app);
    // A focused popup is closed whatever its visibility. Otherwise the main window is the target,
    // even when another window has the focus.
    bool popup = focused && focused->starts_with(popup_label_prefix);
    std::optional<Window> target = app.get_window(popup ? *focused : std::string(main_window_label));
    if (!target) return;
    if (!popup) {
        Result<bool> visible = target->is_visible();
        if (!visible || !*visible) return;
    }
    // The same request as the window's close button, so the close rules above apply.
    (void)target->close();
}

void report_main_hidden_later(const ShellServices& services, const Window& main)
{
    // After 400 ms the minimised state is checked first, then visibility. A query that fails
    // reports nothing.
    services.clock->sleep_for(focus_loss_check_delay);
    if (Result<bool> minimized = main.is_minimized(); minimized && *minimized) {
        report_main_hidden(main.app(), true);
        return;
    }
    if (Result<bool> visible = main.is_visible(); visible && !*visible) report_main_hidden(main.app(), true);
}

void handle_main_close(const ShellServices& services, const Window& main)
{
    // When the page must decide, the window is shown and focused so the user sees its prompt, and
    // it is not hidden or reported hidden here.
    if (services.studio && services.studio->close_needs_page(studio_port_of(main.app()))) {
        (void)main.show();
        (void)main.set_focus();
        call_page_function(main.app(), main_window_label, "tovanCloseWhileRecording");
        return;
    }
    (void)main.hide();
    report_main_hidden(main.app(), true);
}

} // namespace tovan

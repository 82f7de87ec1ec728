#pragma once

// The backend seam: the one place where the framework meets a window system.
//
// The framework's core (AppCore) owns the application's state, handlers, managed values, window
// registry and main-thread queue; it knows no window system. A backend implements the three
// abstract classes below for one window system: fake/ (deterministic, in memory, for tests) and
// gtk/ (GTK 3 + WebKitGTK). The program picks a backend by building one and handing it to
// AppBuilder::build; CMake picks the backend's source files. Nothing outside a backend folder
// includes a window-system header.
//
// Calls go both ways:
// - core -> backend: the virtual functions of Backend, BackendWindow and BackendTray. Every one
//   of them is called on the main thread, except Backend::wake, which any thread may call.
// - backend -> core: the virtual functions of BackendHost, which the core implements and hands
//   to Backend::attach. The backend calls them on the main thread only, from its event loop.
//
// Ownership: the core owns every BackendWindow and BackendTray it asked for and destroys them
// on the main thread; destroying a BackendWindow destroys the native window and its web view
// (no events follow). The core may destroy a window from inside a BackendHost call that
// concerns that window (a close request above all), so a backend must not touch the window
// object after such a call returns.
//
// Navigation: the backend asks BackendHost::navigation_requested before every navigation of a
// web view, the first page of a new window and code-driven navigations included, and loads only
// on true. A backend whose engine does not say which frame a navigation is for reports the loads
// that may be an inner frame's own as NavigationSource::MaybeFrame.
//
// The command bridge: the backend injects `window.tovanInvoke(name, args)` into every page at
// document start; it returns a Promise. Arguments that are an ArrayBuffer or a typed array
// arrive as CommandArgs::from_bytes, anything else as CommandArgs::from_json. The backend hands
// each call to BackendHost::command_invoked with the calling page's current URL and settles the
// Promise with the PageReply it gets back (a rejection with the reply's text).
//
// Built-in pages: the backend serves the asset origin (APP_ASSET_SCHEME, APP_ASSET_HOST) by asking
// BackendHost::serve_asset for the URL's path, and sends the answer's content security policy
// with the page.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/assets.h"
#include "framework/command_args.h"
#include "framework/events.h"
#include "framework/geometry.h"
#include "framework/image.h"
#include "framework/menu.h"
#include "framework/notification.h"
#include "framework/shortcut.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "framework/window_config.h"

namespace tovan {

// A backend's record of the web view configuration of a page that asked for a new window.
// Backends derive from it; the core only carries it from the request to the new window.
class WebViewOpener {
public:
    virtual ~WebViewOpener() = default;
    // The label of the window whose page asked.
    virtual const std::string& opener_label() const = 0;
};

// What the core asks a backend to build.
struct WindowSpec {
    WindowConfig config;
    // The first page, resolved: built-in pages are on the asset origin.
    std::string url;
    // Set when the window is built for a page's request: build the web view related to it.
    std::shared_ptr<const WebViewOpener> opener;
    RgbaImage icon;
};

// How a page's promise settles: resolved with `value`, or rejected with `value` (then a JSON
// string holding the rejection text).
enum class PageReplyKind { Resolved, Rejected };

struct PageReply {
    PageReplyKind kind = PageReplyKind::Resolved;
    nlohmann::ordered_json value;
};

// Settles one page promise. The core calls it once, on the main thread; but its copies may be
// moved and dropped on any thread (a command answered by a task), so a backend's sink must own
// nothing that belongs to the main thread.
using PageReplySink = std::function<void(PageReply)>;

// The outcome of a shortcut registration. The backend calls it once, on the main thread.
using ShortcutAnswer = std::function<void(ShortcutRegistration)>;

// One window with its web view. Main thread only.
class BackendWindow {
public:
    virtual ~BackendWindow() = default;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    // The outer size counts the window manager's frame; the inner size and set_size do not.
    virtual Result<PhysicalSize> outer_size() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Status set_size(PhysicalSize size) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<Theme> theme() = 0;
    virtual Status set_theme(std::optional<Theme> theme) = 0;
    virtual Status set_badge_count(std::optional<int64_t> count) = 0;
    virtual Result<std::string> url() = 0;
    // Asks BackendHost::navigation_requested first.
    virtual Status navigate(const std::string& url) = 0;
    virtual Status eval(const std::string& script) = 0;
};

// One menu-bar item. Main thread only.
class BackendTray {
public:
    virtual ~BackendTray() = default;

    virtual Status set_icon(const RgbaImage& icon) = 0;
    virtual Status set_tooltip(const std::string& tooltip) = 0;
    virtual Status set_title(const std::optional<std::string>& title) = 0;
    virtual Status set_item_text(const std::string& item_id, const std::string& text) = 0;
    virtual Status set_item_checked(const std::string& item_id, bool checked) = 0;
    virtual Result<std::optional<Rect>> rect() = 0;
};

// The core's side, called by the backend on the main thread.
// Where a navigation comes from, as far as the backend can tell. Page: the top page's own, or
// asked for by the window's code or by the user (a click, a key). MaybeFrame: nobody asked for
// it and it leaves the page's site; it may be an inner frame loading its own page.
enum class NavigationSource { Page, MaybeFrame };

class BackendHost {
public:
    // Runs the work queued with AppHandle::post. The backend calls it after every wake().
    virtual void run_posted() = 0;

    // True lets the web view of window `label` load `url`.
    virtual bool navigation_requested(std::string_view label, const std::string& url, NavigationSource source) = 0;
    // A page of window `label` asked for a new window. Answers the window built for it (the
    // backend then loads the request's URL into it) or null to refuse.
    virtual BackendWindow* new_window_requested(std::string_view label, const NewWindowRequest& request) = 0;
    virtual void page_load(std::string_view label, const PageLoadEvent& event) = 0;
    // Focus changes, resizes, and the end of the engine process behind the window's web view
    // (which the core may answer by destroying the window). Close requests go through
    // close_requested.
    virtual void window_event(std::string_view label, const WindowEvent& event) = 0;
    // The user asked to close window `label`. The core decides; when the close is not
    // prevented it destroys the BackendWindow. The backend never closes a window by itself.
    virtual void close_requested(std::string_view label) = 0;

    virtual void menu_chosen(std::string_view item_id) = 0;
    // The user chose the menu's predefined Quit. The application ends like AppHandle::exit(0):
    // the run-event handler sees the exit event before the loop ends.
    virtual void quit_chosen() = 0;
    virtual void tray_menu_chosen(std::string_view tray_id, std::string_view item_id) = 0;
    virtual void tray_icon_event(const TrayIconEvent& event) = 0;
    virtual void shortcut_event(const ShortcutEvent& event) = 0;
    virtual void reopen() = 0;

    // A page of window `label`, showing `page_url`, called `window.tovanInvoke(name, args)`.
    // `reply` settles the page's promise; the core calls it once, on the main thread, possibly
    // long after this call returned.
    virtual void command_invoked(std::string_view label, const std::string& page_url, std::string name,
                                 CommandArgs args, PageReplySink reply) = 0;

    // A built-in page for a request on the asset origin (the path starts with "/").
    virtual Result<ServedAsset> serve_asset(std::string_view path) = 0;

    // The application's identifier ("app.tovan.desktop"), for desktop services that ask who
    // is calling.
    virtual std::string app_identifier() const = 0;

protected:
    virtual ~BackendHost() = default;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Called once, on the main thread, before any other call. `host` outlives the backend's use.
    virtual void attach(BackendHost& host) = 0;
    // Any thread: arrange for BackendHost::run_posted to be called soon on the main thread.
    // It must not block.
    virtual void wake() = 0;
    // Runs the event loop until quit() is called.
    virtual void run_loop() = 0;
    virtual void quit() = 0;
    // Called after the loop has ended when the application asked for a restart: replaces the
    // process by a fresh start of the program.
    virtual void restart_process() = 0;

    virtual Result<std::unique_ptr<BackendWindow>> create_window(const WindowSpec& spec) = 0;

    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<PhysicalPoint> cursor_position() = 0;

    virtual Status set_app_menu(const Menu& menu) = 0;
    // The configuration's handlers stay with the core; events go through BackendHost.
    virtual Result<std::unique_ptr<BackendTray>> create_tray(const TrayIconConfig& config) = 0;

    virtual Status show_notification(const Notification& notification) = 0;
    // Registers a global shortcut; `description` says what it does, for a desktop that lists
    // the shortcuts of its applications. `answer` runs exactly once, on the main thread, either
    // before this returns or later: a desktop service may answer asynchronously. The backend
    // bounds that wait itself. The binding's text is "" when the desktop's key has no canonical
    // text. Presses, releases and later bindings are reported through
    // BackendHost::shortcut_event under the text that was registered.
    virtual void register_shortcut(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer) = 0;
    virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
};

} // namespace tovan

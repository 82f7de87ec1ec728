#pragma once

// The desktop backend: GTK 3 windows holding WebKitGTK 4.1 web views, the built-in pages on the
// tovan:// scheme, the command bridge through a script message handler with reply, the
// application menu as a menu bar, the menu-bar item through ayatana-appindicator (or an X11
// tray icon, which also delivers left clicks), notifications through libnotify and global
// shortcuts through X11 key grabs, or on Wayland through the desktop portal's GlobalShortcuts
// interface where the desktop offers it.
//
// Everything runs on the thread that created the backend (the main thread), except wake().
//
// Platform answers that differ from other desktops:
// - Launcher badges do not exist here: set_badge_count fails.
// - On Wayland a window cannot place itself and the pointer's position is the compositor's
//   secret: set_position and cursor_position fail there. A shortcut the desktop lets the user
//   bind to another key in its own settings is reported as rebound.
// - The theme is GTK's dark-theme preference, which is one setting for the whole application;
//   a window's theme request changes it for every window. With no theme it follows the
//   settings portal's colour scheme as it changes (GTK 3 does not read it); a desktop without
//   the portal, or one with no preference there, leaves GTK's own settings.
// - Window menus: the application menu is a menu bar in every decorated window, a page's window
//   included. The predefined items without a counterpart here (Services, Hide, Hide Others,
//   Show All) are left out. Quit (Ctrl+Q) asks the application to exit.
// - Window settings the window manager decides alone here: the shadow, and whether a window
//   stays above others. Background throttling sets WebKit's hidden-page timer throttling and
//   animation suspension ("disabled": neither, "throttle": timers only, "suspend": both).
// - Navigation: WebKitGTK does not say which frame navigates. A navigation that nobody asked
//   for (no click or key of the user, not the window's code) and that leaves the site of the
//   window's page is reported as NavigationSource::MaybeFrame; an inner frame's srcdoc document
//   loads without asking. A click on a link inside a frame counts as the page's.
// - Drops: with drag and drop off, the web view still takes drops for the page's own drag and
//   drop; only the engine's opening of a dropped address or file is refused.

#include "base/result.h"
#include "framework/backend.h"

#include <cstddef>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tovan {

struct GtkBackendOptions {
    // Keeps cookies, storage and caches in memory only (tests).
    bool ephemeral_web_data = false;
    // The name the desktop knows the program's windows by: the windows' class on X11 (both of
    // its parts) and their application id on Wayland, which match the application's desktop
    // entry "<id>.desktop" and its StartupWMClass. Empty keeps GTK's own.
    std::string application_id{};
    // The name people know the application by (notifications' sender, the About window). Empty
    // keeps GTK's own, which is the program name.
    std::string application_name{};
};

class GtkBackend final : public Backend {
public:
    // Fails when GTK cannot open a display.
    static Result<std::unique_ptr<GtkBackend>> create(GtkBackendOptions options = {});
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void attach(BackendHost& host) override;
    void wake() override;
    void run_loop() override;
    void quit() override;
    void restart_process() override;

    Result<std::unique_ptr<BackendWindow>> create_window(const WindowSpec& spec) override;

    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<PhysicalPoint> cursor_position() override;

    Status set_app_menu(const Menu& menu) override;
    Result<std::unique_ptr<BackendTray>> create_tray(const TrayIconConfig& config) override;

    Status show_notification(const Notification& notification) override;
    void register_shortcut(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;

    // The native objects of a live window, for tests and benchmarks; null when there is none.
    GtkWidget* native_window(const std::string& label) const;
    WebKitWebView* native_web_view(const std::string& label) const;
    // A menu-bar item's menu, and whether it shows as an X11 tray icon (else as an indicator).
    GtkWidget* native_tray_menu(const std::string& id) const;
    bool tray_is_x11_icon(const std::string& id) const;
    // The page promises the bridge holds until their commands answer.
    std::size_t pending_bridge_replies() const;

    struct State;

private:
    explicit GtkBackend(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace tovan

#pragma once

// What the GTK backend's pieces share. Internal to src/framework/gtk.

#include "framework/gtk/bridge_replies.h"
#include "framework/gtk/desktop_appearance.h"
#include "framework/gtk/gobject_ref.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/portal_shortcuts.h"
#include "framework/gtk/x11_keys.h"

#include <webkit2/webkit2.h>

#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovan {

class GtkWebWindow;
class GtkTray;

// Carries bridge messages to the backend's state. The signal connections that hold it may
// outlive the backend for a moment (the engine keeps content managers alive), so the backend
// clears `state` when it goes.
struct BridgeRouter {
    GtkBackend::State* state = nullptr;
};

struct GtkBackend::State {
    GtkBackendOptions options;
    std::thread::id main_thread = std::this_thread::get_id();
    BackendHost* host = nullptr;

    GObjectRef<WebKitWebContext> web_context;
    GLibRef<GMainLoop> loop;
    bool quit_requested = false;

    // wake() may come from any thread; the source it adds runs run_posted on the main thread.
    std::mutex wake_mutex;
    guint wake_source = 0;

    std::optional<Menu> app_menu;
    std::map<std::string, GtkWebWindow*, std::less<>> windows;
    std::map<std::string, GtkTray*, std::less<>> trays;
    // The bridge token of every document, to the window that shows it.
    std::map<std::string, GtkWebWindow*, std::less<>> bridge_tokens;
    std::shared_ptr<BridgeRouter> bridge_router = std::make_shared<BridgeRouter>();
    // Only the main thread ever holds it: the replies' sinks hold weak references.
    std::shared_ptr<BridgeReplies> bridge_replies = std::make_shared<BridgeReplies>();
    // How this session offers global keys, chosen when the backend starts: key grabs on an X11
    // display, the desktop portal's GlobalShortcuts on a Wayland one (when the portal offers
    // it), none elsewhere. Each facility is made on the first registration.
    enum class GlobalKeys { X11Grab, Portal, None };
    GlobalKeys global_keys = GlobalKeys::None;
    std::unique_ptr<X11KeyGrabber> keys;
    std::unique_ptr<PortalShortcuts> portal_keys;

    // The theme a window asked for, for the whole application; none follows the desktop.
    std::optional<Theme> chosen_theme;
    std::optional<ColorScheme> desktop_scheme;
    std::unique_ptr<DesktopColorSchemeWatch> color_scheme_watch;

    // Sets GTK's dark-theme preference from the chosen theme, else from the desktop's scheme;
    // with neither, GTK's own settings decide.
    void apply_theme();

    void assert_main_thread() const
    {
        assert(std::this_thread::get_id() == main_thread && "GTK calls belong to the main thread");
    }

    BackendHost& backend_host() const
    {
        assert(host && "the backend is attached before it is used");
        return *host;
    }
};

} // namespace tovan

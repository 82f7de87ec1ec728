/*
 * Builds the program's application context on the splash assets and opens its "main" window on a
 * GTK backend that keeps no web data. A page-load hook records each finished load of that window
 * into `m_loads`, which `wait_for_loads` and the tests read. `open` must succeed before any other
 * method, because it sets `m_app` and `m_backend`. `run` and `report` then drive the page, and
 * `shown_window` finds the window on the desktop.
 */
#include "splash_app.h"

#include "base/json.h"
#include "main/app_config.h"
#include "main/event_handlers.h"
#include "main/splash_page.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
// Xlib names a type Status with a macro.
#undef Status

namespace tovan::e2e {

using namespace std::chrono_literals;

namespace {

// Upper bound for every `wait_for_loads` call; the wait fails after it.
constexpr auto page_wait = 20s;

} // namespace

Status SplashApp::open(std::optional<PhysicalSize> size)
{
    AppContext context = build_app_context(splash_assets());
    std::optional<WindowConfig> main_config;
    for (const WindowConfig& window : context.config.windows) {
        // With several windows labelled "main", the last one in the config wins.
        if (window.label == "main") main_config = window;
    }
    if (!main_config) return fail("the context has no main window");
    m_title = main_config->title;

    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create({.ephemeral_web_data = true});
    if (!backend) return fail(backend.error());
    // The raw pointer is taken before `backend` is moved into `builder.build` below.
    m_backend = backend->get();
    AppBuilder builder;
    builder.menu(build_app_menu);
    builder.on_page_load([this](const Window& window, const PageLoadEvent& event) {
        // Only the Finished phase of the main window is kept, so each entry is one completed load,
        // in the order the events arrive.
        if (window.label() == "main" && event.phase == PageLoadPhase::Finished) m_loads.push_back(event.url);
    });
    Result<App> app = builder.build(std::move(context), std::move(backend).value());
    if (!app) return fail(app.error());
    m_app.emplace(std::move(app).value());
    if (Status started = m_app->start([](const AppHandle&, const RunEvent&) {}); !started) return started;

    Result<Window> window = WindowBuilder(m_app->handle(), *main_config).build();
    if (!window) return fail(window.error());
    if (size) {
        if (Status sized = window->set_size(*size); !sized) return sized;
    }
    // One recorded load is the splash page's first finished load.
    if (!wait_for_loads(1)) return fail("the splash page did not load");
    return {};
}

SplashApp::~SplashApp()
{
    // The app goes first, and the main loop then runs for 100 ms with the app already destroyed.
    m_app.reset();
    test::pump_for(100ms);
}

Result<nlohmann::json> SplashApp::run(const std::string& body, const std::map<std::string, std::string>& arguments)
{
    return test::call_in_page(m_backend->native_web_view("main"), body, arguments);
}

Status SplashApp::report(const std::string& message, bool is_error)
{
    std::optional<Window> window = main_window();
    if (!window) return fail("the main window is gone");
    // The message goes through `js_string_literal`, so quotes and line feeds reach the page
    // intact. The `window.tovanStatus &&` guard makes the call do nothing when the page does not
    // define the function.
    return window->eval("window.tovanStatus && window.tovanStatus(" + js_string_literal(message) + ", " +
                        (is_error ? "true" : "false") + ")");
}

bool SplashApp::wait_for_loads(std::size_t count)
{
    // Uses `>=`, so extra loads also satisfy it; it returns false once `page_wait` passes.
    return test::pump_until([&] { return m_loads.size() >= count; }, page_wait);
}

std::optional<ShownWindow> SplashApp::shown_window() const
{
    // On Wayland the window is found by process and title. On X11 it is found by the XID of its
    // native window, and the result is empty when that window is missing or is not an X11 window.
    if (on_wayland()) return window_titled(::getpid(), m_title);
    GtkWidget* window = m_backend->native_window("main");
    if (!window || !GDK_IS_X11_WINDOW(gtk_widget_get_window(window))) return std::nullopt;
    ShownWindow shown;
    shown.xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    return shown;
}

// Dereferences `m_app`, so it needs a successful `open`.
std::optional<Window> SplashApp::main_window() const { return m_app->handle().get_window("main"); }

} // namespace tovan::e2e

/*
 * Implements the Backend on GTK and WebKitGTK around one heap State shared with windows, trays and
 * callbacks. create starts GTK and binds the main thread, then builds the web context that serves
 * the app-asset scheme, the main loop and the desktop color scheme watch. attach supplies the host
 * that serve_app_asset and posted work call into. Work posted from other threads reaches the main
 * loop through wake, which keeps at most one idle source pending. Global shortcuts go through an
 * X11 key grab or the desktop portal, chosen by display kind. The theme combines a window's choice
 * with the desktop's scheme.
 */
#include "framework/gtk/gtk_backend.h"

#include "base/log.h"
#include "base/url.h"
#include "framework/gtk/desktop_notify.h"
#include "framework/gtk/gobject_ref.h"
#include "framework/gtk/gtk_screen.h"
#include "framework/gtk/gtk_state.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/gtk/gtk_web_window.h"
#include "framework/linux_updater/process_restart.h"

#include <gtk/gtk.h>

namespace tovan {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message)
{
    // Every refused request is answered with G_IO_ERROR_NOT_FOUND, whatever the reason given in
    // the message.
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
}

// Serves the built-in pages, with their MIME type and content security policy, from the
// application's asset table. Only the asset origin itself is served.
void serve_app_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto* state = static_cast<GtkBackend::State*>(data);
    Result<Url> url = parse_url(webkit_uri_scheme_request_get_uri(request));
    // A request that arrives before attach, when there is no host, is refused like an unknown
    // address.
    if (!url || !is_app_asset_url(*url) || !state->host) {
        finish_with_error(request, "There is no built-in page at this address.");
        return;
    }
    Result<ServedAsset> asset = state->host->serve_asset(url->pathname());
    if (!asset) {
        finish_with_error(request, asset.error());
        return;
    }
    // The bytes move to the heap so the GBytes can own them. The free function deletes the vector
    // when the last reference goes, which may be after this function returns.
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    auto data_bytes = GLibRef<GBytes>::adopt(g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), +[](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
        bytes));
    auto stream = GLibRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(data_bytes.get()));
    auto response = GObjectRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data_bytes.get()))));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // The type goes into the headers too, so that the page's own requests (fetch) see it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    if (!asset->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean run_posted_work(gpointer data)
{
    auto* state = static_cast<GtkBackend::State*>(data);
    {
        std::lock_guard lock(state->wake_mutex);
        // Cleared first, under the lock, so a wake that happens during run_posted queues a new
        // idle source instead of being dropped.
        state->wake_source = 0;
    }
    // Without a host there is nothing to run.
    if (state->host) state->host->run_posted();
    // The source removes itself, and its id was already cleared above, so each wake gives one run.
    return G_SOURCE_REMOVE;
}

ShortcutState shortcut_state(KeyTransition transition)
{
    return transition == KeyTransition::Pressed ? ShortcutState::Pressed : ShortcutState::Released;
}

// X11 uses a key grab and Wayland uses the portal. Any other display gets None, which
// register_shortcut refuses.
GtkBackend::State::GlobalKeys global_keys_of(DisplayKind display)
{
    switch (display) {
    case DisplayKind::X11:
        return GtkBackend::State::GlobalKeys::X11Grab;
    case DisplayKind::Wayland:
        return GtkBackend::State::GlobalKeys::Portal;
    case DisplayKind::Other:
        break;
    }
    return GtkBackend::State::GlobalKeys::None;
}

} // namespace

GtkBackend::GtkBackend(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options)
{
    // The program name is the windows' Wayland application id and the first part of their X11
    // class; GTK's start sets the second part from it, so that one is set afterwards. Both are
    // read when a window is first shown.
    if (!options.application_id.empty()) g_set_prgname(options.application_id.c_str());
    if (!options.application_name.empty()) g_set_application_name(options.application_name.c_str());
    // gtk_init_check reports a display that cannot be opened instead of exiting, so that case
    // becomes an error text.
    if (!gtk_init_check(nullptr, nullptr)) return fail("GTK cannot open a display.");
    // The thread of the first GtkBackend becomes the main thread; later calls leave the binding as
    // it is.
    bind_gtk_main_thread();
    if (!options.application_id.empty()) gdk_set_program_class(options.application_id.c_str());
    (void)startup_program_file();
    auto state = std::make_unique<State>();
    state->options = options;
    // The router points back at the state. The destructor clears this pointer first, so late
    // bridge traffic finds no state.
    state->bridge_router->state = state.get();
    state->web_context = GObjectRef<WebKitWebContext>::adopt(
        options.ephemeral_web_data ? webkit_web_context_new_ephemeral() : webkit_web_context_new());
    // state.get() is the scheme handler's user data, with no destroy notify. The destructor resets
    // the web context before the State is freed.
    webkit_web_context_register_uri_scheme(state->web_context.get(), std::string(APP_ASSET_SCHEME).c_str(),
                                           serve_app_asset, state.get(), nullptr);
    // Built-in pages are a secure context, like pages served over https.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(state->web_context.get()), std::string(APP_ASSET_SCHEME).c_str());
    state->loop = GLibRef<GMainLoop>::adopt(g_main_loop_new(nullptr, FALSE));
    state->global_keys = global_keys_of(display_kind());
    // A raw pointer is captured because state moves into the backend below. The watch is reset in
    // the destructor before the State is freed, so its callbacks never outlive the State.
    State* watched = state.get();
    state->color_scheme_watch = DesktopColorSchemeWatch::start([watched](ColorScheme scheme) {
        watched->desktop_scheme = scheme;
        watched->apply_theme();
    });
    return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(state)));
}

GtkBackend::~GtkBackend()
{
    m_state->assert_main_thread();
    m_state->bridge_router->state = nullptr;
    // Promises still waiting are given up while the engine they belong to is still here.
    m_state->bridge_replies.reset();
    {
        std::lock_guard lock(m_state->wake_mutex);
        // A pending idle source holds a pointer to the state, so it is removed before the state
        // goes.
        if (m_state->wake_source != 0) g_source_remove(m_state->wake_source);
        m_state->wake_source = 0;
    }
    // Helpers whose callbacks point into the state are released before the state itself goes.
    m_state->keys.reset();
    m_state->portal_keys.reset();
    m_state->color_scheme_watch.reset();
    m_state->loop.reset();
    m_state->web_context.reset();
    // Drop what a window's theme request set for the whole application.
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-application-prefer-dark-theme");
}

void GtkBackend::attach(BackendHost& host)
{
    m_state->assert_main_thread();
    m_state->host = &host;
}

void GtkBackend::wake()
{
    std::lock_guard lock(m_state->wake_mutex);
    // Repeated wakes before the idle source runs fold into a single run of run_posted_work.
    if (m_state->wake_source != 0) return;
    // Default priority, like input: posted work and replies are not starved by redraws.
    m_state->wake_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_work, m_state.get(), nullptr);
}

void GtkBackend::run_loop()
{
    m_state->assert_main_thread();
    // A quit asked for before the loop starts would otherwise be lost, because g_main_loop_run
    // starts running again whatever an earlier g_main_loop_quit did.
    if (m_state->quit_requested) return;
    g_main_loop_run(m_state->loop.get());
}

void GtkBackend::quit()
{
    m_state->assert_main_thread();
    m_state->quit_requested = true;
    g_main_loop_quit(m_state->loop.get());
}

void GtkBackend::restart_process()
{
    m_state->assert_main_thread();
    Result<std::filesystem::path> program = startup_program_file();
    Result<std::vector<std::string>> arguments = current_process_arguments();
    // The log line below is written on every path, because a successful exec does not come back
    // here. If an input is missing, the error of the first missing one is logged.
    Status started = program && arguments ? exec_program(*program, *arguments)
                                          : Status(fail(program ? arguments.error() : program.error()));
    log_line(LogLevel::Error, log_prefix::shell, "restart failed: " + started.error());
}

Result<std::unique_ptr<BackendWindow>> GtkBackend::create_window(const WindowSpec& spec)
{
    Result<std::unique_ptr<GtkWebWindow>> window = GtkWebWindow::create(*m_state, spec);
    if (!window) return fail(window.error());
    return std::unique_ptr<BackendWindow>(std::move(window).value());
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor()
{
    m_state->assert_main_thread();
    return primary_monitor_of_screen();
}

Result<std::optional<Monitor>> GtkBackend::monitor_from_point(double x, double y)
{
    m_state->assert_main_thread();
    return monitor_containing(x, y);
}

Result<std::vector<Monitor>> GtkBackend::available_monitors()
{
    m_state->assert_main_thread();
    return all_monitors();
}

Result<PhysicalPoint> GtkBackend::cursor_position()
{
    m_state->assert_main_thread();
    std::optional<PhysicalPoint> position = pointer_position();
    if (!position) return fail("The pointer's position cannot be read.");
    return *position;
}

Status GtkBackend::set_app_menu(const Menu& menu)
{
    m_state->assert_main_thread();
    // Only stored in the state, so this call cannot fail.
    m_state->app_menu = menu;
    return {};
}

Result<std::unique_ptr<BackendTray>> GtkBackend::create_tray(const TrayIconConfig& config)
{
    Result<std::unique_ptr<GtkTray>> tray = GtkTray::create(*m_state, config);
    if (!tray) return fail(tray.error());
    return std::unique_ptr<BackendTray>(std::move(tray).value());
}

Status GtkBackend::show_notification(const Notification& notification)
{
    // The name set in create, or the product name when none was set.
    const char* name = g_get_application_name();
    return show_desktop_notification(name ? name : "Tovan", notification.title, notification.body);
}

void GtkBackend::register_shortcut(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer)
{
    m_state->assert_main_thread();
    State* state = m_state.get();
    const std::string text = shortcut.text();
    switch (m_state->global_keys) {
    case State::GlobalKeys::X11Grab: {
        if (!m_state->keys) {
            // The grabber is made on the first X11 shortcut and kept for later ones. If it cannot
            // be made, each later registration tries again.
            Result<std::unique_ptr<X11KeyGrabber>> keys = X11KeyGrabber::create([state](const std::string& grabbed,
                                                                                        KeyTransition transition) {
                state->backend_host().shortcut_event(ShortcutEvent{grabbed, shortcut_state(transition), std::nullopt});
            });
            if (!keys) {
                answer(ShortcutError{ShortcutFailure::Unsupported, keys.error()});
                return;
            }
            m_state->keys = std::move(keys).value();
        }
        // Whatever keeps a grab from taking hold, the key cannot be had.
        if (Status grabbed = m_state->keys->grab(text); !grabbed) {
            answer(ShortcutError{ShortcutFailure::Taken, grabbed.error()});
            return;
        }
        // On X11 the answer is given before this call returns.
        answer(ShortcutBinding{text, std::nullopt});
        return;
    }
    case State::GlobalKeys::Portal:
        // The portal client is made on first use, with the host's app identifier.
        if (!m_state->portal_keys) {
            PortalShortcutsOptions options;
            options.app_id = m_state->backend_host().app_identifier();
            m_state->portal_keys =
                std::make_unique<PortalShortcuts>(std::move(options), [state](const ShortcutEvent& event) {
                    state->backend_host().shortcut_event(event);
                });
        }
        // The portal answers later, through answer, when the binding completes or fails.
        m_state->portal_keys->bind(shortcut, description, std::move(answer));
        return;
    case State::GlobalKeys::None:
        answer(ShortcutError{ShortcutFailure::Unsupported,
                             "This desktop session lets no application use global keys: the display is neither X11 "
                             "nor Wayland."});
        return;
    }
}

Status GtkBackend::unregister_shortcut(const Shortcut& shortcut)
{
    m_state->assert_main_thread();
    // With a portal client present, unbinding goes there. Otherwise the X11 grabber, if one was
    // made, releases the key.
    if (m_state->portal_keys) return m_state->portal_keys->unbind(shortcut);
    if (!m_state->keys) return fail("The shortcut " + shortcut.text() + " is not registered.");
    return m_state->keys->ungrab(shortcut.text());
}

void GtkBackend::State::apply_theme()
{
    // A window's explicit choice wins over the desktop. For example, with no choice and PreferDark
    // the property is set to dark, while NoPreference resets it so GTK's own setting applies.
    std::optional<bool> dark;
    if (chosen_theme)
        dark = *chosen_theme == Theme::Dark;
    else if (desktop_scheme == ColorScheme::PreferDark)
        dark = true;
    else if (desktop_scheme == ColorScheme::PreferLight)
        dark = false;
    GtkSettings* settings = gtk_settings_get_default();
    if (dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
    else
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
}

GtkWidget* GtkBackend::native_window(const std::string& label) const
{
    // An unknown label gives null rather than an error.
    auto found = m_state->windows.find(label);
    return found == m_state->windows.end() ? nullptr : found->second->window();
}

WebKitWebView* GtkBackend::native_web_view(const std::string& label) const
{
    auto found = m_state->windows.find(label);
    return found == m_state->windows.end() ? nullptr : found->second->web_view();
}

// Counts the bridge promises still waiting for their reply.
std::size_t GtkBackend::pending_bridge_replies() const { return m_state->bridge_replies->pending(); }

} // namespace tovan

namespace tovan {

GtkWidget* GtkBackend::native_tray_menu(const std::string& id) const
{
    auto found = m_state->trays.find(id);
    return found == m_state->trays.end() ? nullptr : found->second->menu();
}

bool GtkBackend::tray_is_x11_icon(const std::string& id) const
{
    auto found = m_state->trays.find(id);
    // False both for an unknown id and for a tray that is not a status icon.
    return found != m_state->trays.end() && found->second->is_status_icon();
}

} // namespace tovan

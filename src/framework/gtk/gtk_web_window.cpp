#include "framework/gtk/gtk_web_window.h"

#include "base/url.h"
#include "framework/gtk/bridge_replies.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/gtk_menu.h"
#include "framework/gtk/gtk_pixbuf.h"
#include "framework/gtk/gtk_screen.h"

#include <gdk/gdkx.h>
// Xlib names a type Status with a macro.
#undef Status

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace tovan {

namespace {

// WebKit's boxed types, held like its objects.
struct FeatureListTraits {
    static void ref(WebKitFeatureList* list) { webkit_feature_list_ref(list); }
    static void unref(WebKitFeatureList* list) { webkit_feature_list_unref(list); }
};

struct UserScriptTraits {
    static void ref(WebKitUserScript* script) { webkit_user_script_ref(script); }
    static void unref(WebKitUserScript* script) { webkit_user_script_unref(script); }
};

// Navigations are compared the way the engine writes URLs.
std::string normalized_url(const std::string& url)
{
    Result<Url> parsed = parse_url(url);
    return parsed ? parsed->href() : url;
}

// Scheme, host and port: the built-in pages' scheme has no origin of its own in URL terms, yet
// its pages are one site like any other. Empty for addresses without a host.
std::string site_of(const std::string& url)
{
    Result<Url> parsed = parse_url(url);
    if (!parsed || !parsed->has_host()) return {};
    return parsed->protocol() + "//" + parsed->host();
}

bool is_web_scheme(const std::string& url)
{
    Result<Url> parsed = parse_url(url);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

int to_logical(double physical, int scale) { return static_cast<int>(std::lround(physical / scale)); }

// Window-manager functions the configuration takes away.
void restrict_functions(GtkWidget* window, const WindowConfig& config)
{
    unsigned removed = 0;
    if (!config.minimizable) removed |= GDK_FUNC_MINIMIZE;
    if (!config.maximizable) removed |= GDK_FUNC_MAXIMIZE;
    if (!config.closable) removed |= GDK_FUNC_CLOSE;
    if (!config.resizable) removed |= GDK_FUNC_RESIZE;
    if (removed == 0) return;
    // With GDK_FUNC_ALL set, the other bits name the functions to take away.
    gdk_window_set_functions(gtk_widget_get_window(window), GdkWMFunction(GDK_FUNC_ALL | removed));
}

template <typename Method, typename... Args>
auto forward(gpointer data, Method method, Args... args)
{
    return (static_cast<GtkWebWindow*>(data)->*method)(args...);
}

// The application menu's About item, which names the application and its version.
const MenuEntry* find_about_entry(const std::vector<MenuEntry>& entries)
{
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntryKind::Predefined && entry.predefined == PredefinedItem::About) return &entry;
        if (const MenuEntry* found = find_about_entry(entry.children)) return found;
    }
    return nullptr;
}

// A hidden window's page: WebKit throttles its timers and suspends its animations unless told
// otherwise. The settings are shared with the windows the page opens.
void apply_background_throttling(WebKitSettings* settings, BackgroundThrottling throttling)
{
    bool throttle_timers = throttling != BackgroundThrottling::Disabled;
    bool suspend_animations = throttling == BackgroundThrottling::Suspend;
    auto features = GObjectRef<WebKitFeatureList, FeatureListTraits>::adopt(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "HiddenPageDOMTimerThrottling")
            webkit_settings_set_feature_enabled(settings, feature, throttle_timers);
        else if (id == "HiddenPageCSSAnimationSuspension")
            webkit_settings_set_feature_enabled(settings, feature, suspend_animations);
    }
}

// The length of a string value as the page counts it (UTF-16 units), read without copying the
// string; infinite when it cannot be read.
double string_length(JSCValue* string)
{
    auto length = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(string, "length"));
    if (!length || !jsc_value_is_number(length.get())) return HUGE_VAL;
    return jsc_value_to_double(length.get());
}

// The bridge's script and its message handler, for a window and the windows its pages open.
GObjectRef<WebKitUserContentManager> new_bridge_content(GtkBackend::State& state)
{
    auto content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto script = GObjectRef<WebKitUserScript, UserScriptTraits>::adopt(
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect_data(
        content.get(), signal.c_str(), G_CALLBACK(GtkWebWindow::route_bridge_message),
        new std::shared_ptr<BridgeRouter>(state.bridge_router),
        +[](gpointer router, GClosure*) { delete static_cast<std::shared_ptr<BridgeRouter>*>(router); },
        GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), BRIDGE_HANDLER, nullptr);
    return content;
}

} // namespace

GtkWebViewOpener::GtkWebViewOpener(std::string label, WebKitWebView* view)
    : m_label(std::move(label)), m_view(GObjectRef<WebKitWebView>::retain(view))
{}

GtkWebWindow::GtkWebWindow(GtkBackend::State& state, std::string label) : m_state(state), m_label(std::move(label)) {}

Result<std::unique_ptr<GtkWebWindow>> GtkWebWindow::create(GtkBackend::State& state, const WindowSpec& spec)
{
    state.assert_main_thread();
    const std::string& label = spec.config.label;
    if (state.windows.contains(label)) return fail("A window labelled \"" + label + "\" already exists.");
    if (spec.opener && !dynamic_cast<const GtkWebViewOpener*>(spec.opener.get()))
        return fail("The window \"" + label + "\" was asked for by a page of another backend.");
    std::unique_ptr<GtkWebWindow> window(new GtkWebWindow(state, label));
    window->build_web_view(spec);
    window->build_window(spec);
    window->connect_signals();
    state.windows.emplace(label, window.get());
    if (spec.config.visible) {
        gtk_widget_show_all(window->m_window.get());
        if (spec.config.focus) gtk_window_present(GTK_WINDOW(window->m_window.get()));
    } else {
        gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window->m_window.get())));
    }
    // A window made for a page is filled by the engine with the page's request; every other
    // window loads its first page when its navigation handler agrees.
    if (!window->m_opened_by_page && !spec.url.empty()) {
        std::string first = spec.url;
        if (state.backend_host().navigation_requested(label, first, NavigationSource::Page)) {
            window->approve_navigation(first);
            webkit_web_view_load_uri(window->m_view.get(), first.c_str());
        }
    }
    return window;
}

void GtkWebWindow::build_web_view(const WindowSpec& spec)
{
    // A page's new window shares its opener's engine process, settings and content, as WebKit
    // requires; its calls are told apart by its documents' tokens.
    WebKitWebView* view = nullptr;
    if (spec.opener) {
        auto opener = std::static_pointer_cast<const GtkWebViewOpener>(spec.opener);
        m_opened_by_page = true;
        m_awaiting_first_page = true;
        m_opener_view = opener->view();
        m_content =
            GObjectRef<WebKitUserContentManager>::retain(webkit_web_view_get_user_content_manager(opener->view()));
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener->view(),
                                            "user-content-manager", m_content.get(), "settings",
                                            webkit_web_view_get_settings(opener->view()), nullptr));
    } else {
        m_content = new_bridge_content(m_state);
        auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
        // Whether a page may open a window is the new-window handler's decision alone.
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
        apply_background_throttling(settings.get(), spec.config.background_throttling);
        auto sharing = m_state.windows.find(spec.config.web_process_of);
        if (!spec.config.web_process_of.empty() && sharing != m_state.windows.end()) {
            // A related view runs in its relative's web process (and context) but keeps its own
            // content manager, so its calls carry its own document tokens.
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sharing->second->web_view(),
                                                "user-content-manager", m_content.get(), "settings", settings.get(),
                                                nullptr));
        } else {
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_state.web_context.get(),
                                                "user-content-manager", m_content.get(), "settings", settings.get(),
                                                nullptr));
        }
    }
    m_view = GObjectRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    if (spec.config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view.get(), &clear);
    }
    // Without native drop handling the shell takes no dropped files, yet the web view stays a
    // drop target: the page's own drag and drop needs it. Only the engine's habit of opening
    // what was dropped is refused (see decide_policy).
    m_drops_navigate = spec.config.drag_drop_enabled;
}

void GtkWebWindow::build_window(const WindowSpec& spec)
{
    const WindowConfig& config = spec.config;
    m_window = GObjectRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)));
    if (config.min_width || config.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
        hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.position)
        gtk_window_move(window, static_cast<int>(std::lround(config.position->x)),
                        static_cast<int>(std::lround(config.position->y)));
    else if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_focus_on_map(window, config.focus);
    if (GObjectRef<GdkPixbuf> icon = pixbuf_from_rgba(spec.icon)) gtk_window_set_icon(window, icon.get());
    // Without a compositor an RGBA window is drawn black, page and all: such a screen can show
    // no transparency anyway, so the window stays opaque there.
    if (config.transparent && gdk_screen_is_composited(gtk_widget_get_screen(m_window.get()))) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window.get())))
            gtk_widget_set_visual(m_window.get(), visual);
        gtk_widget_set_app_paintable(m_window.get(), TRUE);
    }
    gtk_widget_realize(m_window.get());
    restrict_functions(m_window.get(), config);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A page's window too: its items, Close Window above all, act on it.
    if (config.decorations) add_menu_bar(box);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(m_view.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window.get()), box);
}

void GtkWebWindow::add_menu_bar(GtkWidget* box)
{
    if (!m_state.app_menu || m_state.app_menu->entries.empty()) return;
    m_accelerators = GObjectRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(GTK_WINDOW(m_window.get()), m_accelerators.get());
    auto actions = std::make_shared<MenuActions>();
    BackendHost* host = m_state.host;
    actions->chosen = [host](const std::string& id) { host->menu_chosen(id); };
    // The menu bar belongs to this window, so its predefined items act on it.
    actions->predefined = [this](PredefinedItem item) { run_predefined(item); };
    GtkWidget* bar = gtk_menu_bar_new();
    // A window with an alpha channel paints no background of its own, and most themes give the
    // menu bar none either: on a compositing desktop (any Wayland one) the bar would show what
    // lies behind the window. It gets the theme's window background.
    if (gtk_widget_get_app_paintable(m_window.get())) {
        auto provider = GObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), "menubar { background-color: @theme_bg_color; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    fill_menu_shell(GTK_MENU_SHELL(bar), m_state.app_menu->entries, m_accelerators.get(), actions);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

void GtkWebWindow::connect_signals()
{
    g_signal_connect(m_view.get(), "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         return forward(self, &GtkWebWindow::decide_policy, decision, type);
                     }),
                     this);
    g_signal_connect(m_view.get(), "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                         return forward(self, &GtkWebWindow::create_related_view, action);
                     }),
                     this);
    // A page's window.close(), which WebKit allows for windows a page opened.
    g_signal_connect(m_view.get(), "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer self) { forward(self, &GtkWebWindow::close_requested); }),
                     this);
    // Before the engine's own handler: what a drop carries, so that the engine's opening of it
    // can be told from the page's navigations.
    g_signal_connect(
        m_view.get(), "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                       gpointer self) { forward(self, &GtkWebWindow::drop_data_received, context, data); }),
        this);
    g_signal_connect(m_view.get(), "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         forward(self, &GtkWebWindow::apply_requested_geometry);
                     }),
                     this);
    g_signal_connect(m_view.get(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         forward(self, &GtkWebWindow::load_changed, event);
                     }),
                     this);
    g_signal_connect(m_view.get(), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
                         static_cast<GtkWebWindow*>(self)->m_load_failed = true;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_view.get(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                         forward(self, &GtkWebWindow::web_process_terminated, reason);
                     }),
                     this);
    g_signal_connect(m_view.get(), "notify::uri", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer self) {
                         forward(self, &GtkWebWindow::uri_changed);
                     }),
                     this);
    g_signal_connect(m_window.get(), "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         forward(self, &GtkWebWindow::focus_changed, true);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window.get(), "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         forward(self, &GtkWebWindow::focus_changed, false);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window.get(), "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         forward(self, &GtkWebWindow::configured);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window.get(), "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                         forward(self, &GtkWebWindow::state_changed, event);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         forward(self, &GtkWebWindow::close_requested);
                         return TRUE;
                     }),
                     this);
}

GtkWebWindow::~GtkWebWindow()
{
    m_state.assert_main_thread();
    auto registered = m_state.windows.find(m_label);
    if (registered != m_state.windows.end() && registered->second == this) m_state.windows.erase(registered);
    if (!m_bridge_token.empty()) m_state.bridge_tokens.erase(m_bridge_token);
    g_signal_handlers_disconnect_by_data(m_view.get(), this);
    g_signal_handlers_disconnect_by_data(m_window.get(), this);
    gtk_widget_destroy(m_window.get());
    // Given back in this order: the window, its view, the view's content, the menu's keys.
    m_window.reset();
    m_view.reset();
    m_content.reset();
    m_accelerators.reset();
}

// --- Requests.

Status GtkWebWindow::show()
{
    gtk_widget_show(m_window.get());
    return {};
}

Status GtkWebWindow::hide()
{
    gtk_widget_hide(m_window.get());
    return {};
}

Status GtkWebWindow::unminimize()
{
    gtk_window_deiconify(GTK_WINDOW(m_window.get()));
    return {};
}

Status GtkWebWindow::set_focus()
{
    if (!gtk_widget_get_visible(m_window.get()))
        return fail("The window \"" + m_label + "\" is hidden and cannot take the focus.");
    gtk_window_present(GTK_WINDOW(m_window.get()));
    return {};
}

Result<bool> GtkWebWindow::is_visible() { return static_cast<bool>(gtk_widget_get_visible(m_window.get())); }

Result<bool> GtkWebWindow::is_minimized() { return m_minimized; }

Result<bool> GtkWebWindow::is_focused() { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(m_window.get()))); }

Result<std::optional<Monitor>> GtkWebWindow::current_monitor()
{
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(m_window.get()),
                                                            gtk_widget_get_window(m_window.get()));
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_from_gdk(monitor));
}

PhysicalSize GtkWebWindow::current_inner_size() const
{
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window.get()), &width, &height);
    int scale = gtk_widget_get_scale_factor(m_window.get());
    return {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
}

namespace {

// The title bar GTK draws itself on a window it decorates on the client side, in logical
// pixels; 0 when there is none. It is the window's internal child beside its content.
int client_title_bar_height(GtkWidget* window)
{
    struct Search {
        GtkWidget* content;
        GtkWidget* title_bar = nullptr;
    } search{gtk_bin_get_child(GTK_BIN(window))};
    gtk_container_forall(
        GTK_CONTAINER(window),
        +[](GtkWidget* child, gpointer data) {
            auto* found = static_cast<Search*>(data);
            if (child != found->content && gtk_widget_get_visible(child)) found->title_bar = child;
        },
        &search);
    if (!search.title_bar) return 0;
    if (gtk_widget_get_mapped(search.title_bar)) return gtk_widget_get_allocated_height(search.title_bar);
    int natural = 0;
    gtk_widget_get_preferred_height(search.title_bar, nullptr, &natural);
    return natural;
}

} // namespace

PhysicalSize GtkWebWindow::frame_size() const
{
    GdkWindow* native = gtk_widget_get_window(m_window.get());
    if (!native) return {};
    // A frame GTK draws itself (always under Wayland, where there is no window manager's frame)
    // adds its title bar; its shadow, where a compositor shows one, lies outside the window.
    GtkStyleContext* style = gtk_widget_get_style_context(m_window.get());
    if (gtk_style_context_has_class(style, GTK_STYLE_CLASS_CSD) || gtk_style_context_has_class(style, "solid-csd")) {
        int scale = gtk_widget_get_scale_factor(m_window.get());
        return {0, static_cast<uint32_t>(client_title_bar_height(m_window.get()) * scale)};
    }
    // Only an X11 window manager frames a window.
    if (!GDK_IS_X11_DISPLAY(gdk_window_get_display(native))) return {};
    // EWMH window managers publish their frame on the window (four 32-bit items, asked for in
    // bytes), in device pixels. It is read directly: GDK only looks at it when the window
    // manager also lists it as supported.
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    g_autofree guchar* data = nullptr;
    if (gdk_property_get(native, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                         gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type, &format, &length, &data)) {
        // Xlib hands 32-bit items as longs: left, right, top, bottom.
        const auto* sides = reinterpret_cast<const long*>(data);
        bool complete = format == 32 && length == static_cast<gint>(4 * sizeof(long)) &&
                        std::all_of(sides, sides + 4, [](long side) { return side >= 0 && side <= 10000; });
        PhysicalSize frame;
        if (complete) frame = {static_cast<uint32_t>(sides[0] + sides[1]), static_cast<uint32_t>(sides[2] + sides[3])};
        if (complete) return frame;
    }
    // Window managers without EWMH: the frame GDK finds around the mapped window.
    if (!gtk_widget_get_mapped(m_window.get())) return {};
    GdkRectangle outer{};
    gdk_window_get_frame_extents(native, &outer);
    int scale = gtk_widget_get_scale_factor(m_window.get());
    int width = std::max(0, outer.width - gdk_window_get_width(native));
    int height = std::max(0, outer.height - gdk_window_get_height(native));
    return {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
}

PhysicalSize GtkWebWindow::current_outer_size() const
{
    PhysicalSize inner = current_inner_size();
    PhysicalSize frame = frame_size();
    return {inner.width + frame.width, inner.height + frame.height};
}

Result<PhysicalSize> GtkWebWindow::outer_size() { return current_outer_size(); }

Result<PhysicalSize> GtkWebWindow::inner_size() { return current_inner_size(); }

Status GtkWebWindow::set_size(PhysicalSize size)
{
    int scale = gtk_widget_get_scale_factor(m_window.get());
    int width = to_logical(size.width, scale);
    int height = to_logical(size.height, scale);
    if (width <= 0 || height <= 0) return fail("A window needs a width and a height.");
    gtk_window_resize(GTK_WINDOW(m_window.get()), width, height);
    return {};
}

Status GtkWebWindow::set_position(PhysicalPosition position)
{
    // The compositor alone places a Wayland window; GTK would drop the request silently.
    if (display_kind() == DisplayKind::Wayland) return fail("A Wayland window cannot place itself.");
    int scale = gtk_widget_get_scale_factor(m_window.get());
    gtk_window_move(GTK_WINDOW(m_window.get()), to_logical(position.x, scale), to_logical(position.y, scale));
    return {};
}

Result<double> GtkWebWindow::scale_factor() { return static_cast<double>(gtk_widget_get_scale_factor(m_window.get())); }

Result<Theme> GtkWebWindow::theme()
{
    gboolean dark = FALSE;
    g_autofree gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name,
                 nullptr);
    // Some desktops pick a dark variant by the theme's name instead of the preference.
    bool dark_name = theme_name && g_str_has_suffix(theme_name, "-dark");
    return dark || dark_name ? Theme::Dark : Theme::Light;
}

Status GtkWebWindow::set_theme(std::optional<Theme> theme)
{
    m_state.chosen_theme = theme;
    m_state.apply_theme();
    return {};
}

Status GtkWebWindow::set_badge_count(std::optional<int64_t>)
{
    return fail("Launcher badges are not supported on this desktop.");
}

Result<std::string> GtkWebWindow::url() { return m_document_url; }

void GtkWebWindow::approve_navigation(const std::string& url)
{
    // Loads replace each other; only the last few can still be waiting for their decision.
    constexpr std::size_t most_waiting = 8;
    if (m_approved_navigations.size() >= most_waiting) m_approved_navigations.erase(m_approved_navigations.begin());
    m_approved_navigations.push_back(normalized_url(url));
}

Status GtkWebWindow::navigate(const std::string& url)
{
    std::string label = m_label;
    // A refused navigation is no failure: the web view stays where it is.
    if (!m_state.backend_host().navigation_requested(label, url, NavigationSource::Page)) return {};
    // The handler may have closed this window.
    auto still_here = m_state.windows.find(label);
    if (still_here == m_state.windows.end() || still_here->second != this)
        return fail("The window \"" + label + "\" was closed.");
    approve_navigation(url);
    webkit_web_view_load_uri(m_view.get(), url.c_str());
    return {};
}

Status GtkWebWindow::eval(const std::string& script)
{
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

void GtkWebWindow::run_predefined(PredefinedItem item)
{
    GtkWindow* window = GTK_WINDOW(m_window.get());
    switch (item) {
    case PredefinedItem::Undo:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case PredefinedItem::Redo:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_REDO);
        break;
    case PredefinedItem::Cut:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_CUT);
        break;
    case PredefinedItem::Copy:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_COPY);
        break;
    case PredefinedItem::Paste:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case PredefinedItem::SelectAll:
        webkit_web_view_execute_editing_command(m_view.get(), WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case PredefinedItem::Fullscreen: {
        GdkWindow* native = gtk_widget_get_window(m_window.get());
        if (native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(window);
        else
            gtk_window_fullscreen(window);
        break;
    }
    case PredefinedItem::Minimize:
        gtk_window_iconify(window);
        break;
    case PredefinedItem::Maximize:
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        break;
    case PredefinedItem::CloseWindow:
        // Last: the close may destroy this window.
        close_requested();
        break;
    case PredefinedItem::About: {
        const MenuEntry* about = m_state.app_menu ? find_about_entry(m_state.app_menu->entries) : nullptr;
        const char* application = g_get_application_name();
        std::string name = about && !about->text.empty() ? about->text : (application ? application : "");
        std::string version = about ? about->about_version : "";
        gtk_show_about_dialog(window, "program-name", name.c_str(), "version",
                              version.empty() ? nullptr : version.c_str(), nullptr);
        break;
    }
    case PredefinedItem::Services:
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
        break;
    case PredefinedItem::Quit:
        m_state.backend_host().quit_chosen();
        break;
    }
}

// --- Signals.

bool GtkWebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The create signal that follows asks the new-window handler.
        webkit_policy_decision_use(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A server may send any frame on to another scheme: the built-in pages, a mail program, a
    // blob. No page of this shell arrives that way.
    if (webkit_navigation_action_is_redirect(action) && !is_web_scheme(url)) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    {
        // The decision for an approved load settles it and every older one, which the engine
        // has replaced; a decision for another load leaves them waiting.
        auto approved = std::find(m_approved_navigations.begin(), m_approved_navigations.end(), normalized_url(url));
        if (approved != m_approved_navigations.end()) {
            m_approved_navigations.erase(m_approved_navigations.begin(), approved + 1);
            m_allowed_navigation = url;
            m_allowed_site = site_of(url);
            webkit_policy_decision_use(decision);
            return true;
        }
    }
    NavigationSource source = NavigationSource::Page;
    switch (frame_rule(action, url)) {
    case FrameRule::Load:
        webkit_policy_decision_use(decision);
        return true;
    case FrameRule::Refuse:
        webkit_policy_decision_ignore(decision);
        return true;
    case FrameRule::MaybeFrame:
        source = NavigationSource::MaybeFrame;
        break;
    case FrameRule::Page:
        break;
    }
    // The handler may close this window; nothing of it is touched after the call.
    auto held = GObjectRef<WebKitPolicyDecision>::retain(decision);
    std::string label = m_label;
    GtkBackend::State& state = m_state;
    bool allowed = state.backend_host().navigation_requested(label, url, source);
    if (allowed) {
        auto still_here = state.windows.find(label);
        if (still_here != state.windows.end() && still_here->second == this) {
            m_allowed_navigation = url;
            m_allowed_site = site_of(url);
        }
        webkit_policy_decision_use(decision);
    } else
        webkit_policy_decision_ignore(decision);
    return true;
}

GtkWebWindow::FrameRule GtkWebWindow::frame_rule(WebKitNavigationAction* action, const std::string& url)
{
    // What a drop carried is the engine opening it, not the page navigating.
    if (!m_drops_navigate && m_dropped_urls.erase(normalized_url(url)) > 0) return FrameRule::Refuse;
    // Only a frame shows its inline document.
    if (url == "about:srcdoc") return FrameRule::Load;
    // WebKitGTK does not say which frame a navigation is for. An inner frame's own loads (its
    // first page, its redirects, its scripts) come without the user's click or key; a load
    // that comes so and leaves the site of the page, or of the page the window is loading, may
    // be one. The page's own are those the user asked for, those that stay on its site, and
    // the first page of a window a page opened.
    if (webkit_navigation_action_is_user_gesture(action) || m_awaiting_first_page) return FrameRule::Page;
    std::string site = site_of(url);
    if (!site.empty() && (site == site_of(m_document_url) || site == m_allowed_site)) return FrameRule::Page;
    return FrameRule::MaybeFrame;
}

GtkWidget* GtkWebWindow::create_related_view(WebKitNavigationAction* action)
{
    NewWindowRequest request;
    request.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.opener = std::make_shared<GtkWebViewOpener>(m_label, m_view.get());
    WebKitWebView* opener_view = m_view.get();
    std::string label = m_label;
    BackendWindow* built = m_state.backend_host().new_window_requested(label, request);
    auto* popup = dynamic_cast<GtkWebWindow*>(built);
    // WebKit takes only a view made related to the page that asked.
    if (!popup || popup->m_opener_view != opener_view) return nullptr;
    return GTK_WIDGET(popup->m_view.get());
}

void GtkWebWindow::drop_data_received(GdkDragContext* context, GtkSelectionData* data)
{
    if (m_drops_navigate) return;
    if (context != m_drop_context) {
        m_drop_context = context;
        m_dropped_urls.clear();
    }
    if (g_auto(GStrv) uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) m_dropped_urls.insert(normalized_url(*uri));
    }
    if (g_autofree guchar* text = gtk_selection_data_get_text(data)) {
        std::string dropped = reinterpret_cast<const char*>(text);
        // A dropped text may be a link, possibly with a title on the next line.
        dropped = dropped.substr(0, dropped.find_first_of("\r\n"));
        if (parse_url(dropped)) m_dropped_urls.insert(normalized_url(dropped));
    }
}

void GtkWebWindow::apply_requested_geometry()
{
    // The page's window features are known only now, after the window was built.
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(m_view.get()), &geometry);
    if (geometry.width > 0 && geometry.height > 0)
        gtk_window_resize(GTK_WINDOW(m_window.get()), geometry.width, geometry.height);
    if (geometry.x != 0 || geometry.y != 0) gtk_window_move(GTK_WINDOW(m_window.get()), geometry.x, geometry.y);
}

void GtkWebWindow::load_changed(WebKitLoadEvent event)
{
    const char* uri = webkit_web_view_get_uri(m_view.get());
    switch (event) {
    case WEBKIT_LOAD_STARTED: {
        m_load_failed = false;
        std::string started = m_allowed_navigation.empty() ? (uri ? uri : "") : m_allowed_navigation;
        m_allowed_navigation.clear();
        m_state.backend_host().page_load(m_label, PageLoadEvent{PageLoadPhase::Started, started});
        break;
    }
    case WEBKIT_LOAD_COMMITTED:
        m_document_url = uri ? uri : "";
        m_awaiting_first_page = false;
        give_document_token();
        break;
    case WEBKIT_LOAD_FINISHED:
        // Same-document changes made while the page loaded (a router's replaceState) are taken
        // now; a load that failed or was replaced leaves the document's URL alone.
        if (!m_load_failed && uri) m_document_url = uri;
        m_state.backend_host().page_load(m_label, PageLoadEvent{PageLoadPhase::Finished, uri ? uri : ""});
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    }
}

void GtkWebWindow::uri_changed()
{
    // While a load is under way the engine already shows the URL it is going to; the document
    // that can still call is the old one. At rest, a change is the document's own (history
    // API, fragment).
    if (webkit_web_view_is_loading(m_view.get())) return;
    if (const char* uri = webkit_web_view_get_uri(m_view.get())) m_document_url = uri;
}

gboolean GtkWebWindow::route_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                            WebKitScriptMessageReply* reply, gpointer router)
{
    JSCContext* context = jsc_value_get_context(message);
    auto refuse = [context, reply](std::string text) {
        BridgeReplies::settle_now(context, reply, PageReply{PageReplyKind::Rejected, std::move(text)});
        return TRUE;
    };
    if (!jsc_value_is_string(message)) return refuse("The command message is not a string.");
    // A page may post a string of any length; it is measured where it lies, before any of it is
    // copied out of the engine.
    if (string_length(message) > static_cast<double>(BRIDGE_MESSAGE_LIMIT)) return refuse(bridge_too_big_text());
    g_autofree char* text = jsc_value_to_string(message);
    if (!text) return refuse("The command message is not a string.");
    Result<BridgeEnvelope> envelope = open_bridge_envelope(text);
    if (!envelope) return refuse(envelope.error());
    GtkBackend::State* state = static_cast<std::shared_ptr<BridgeRouter>*>(router)->get()->state;
    auto window = state ? state->bridge_tokens.find(envelope->token) : decltype(state->bridge_tokens.end()){};
    // A token counts only through the content manager of the window it was given to: windows that
    // share an engine process (the panel shares the main window's) each have their own, so a page
    // that got hold of another window's token cannot call as that window. A page's new window
    // shares its opener's manager, and is told apart by its own tokens.
    if (!state || window == state->bridge_tokens.end() || window->second->m_content.get() != manager)
        return refuse("The call does not come from a page of this application's windows.");
    window->second->call_received(envelope->call, state->bridge_replies->hold(context, reply));
    return TRUE;
}

void GtkWebWindow::call_received(std::string_view call, PageReplySink reply)
{
    // The caller is this web view: its label and the URL of the document it shows now.
    std::string page_url = m_document_url;
    Result<BridgeCall> decoded = decode_bridge_message(call);
    if (!decoded) {
        reply(PageReply{PageReplyKind::Rejected, decoded.error()});
        return;
    }
    m_state.backend_host().command_invoked(m_label, page_url, std::move(decoded->name), std::move(decoded->args),
                                           std::move(reply));
}

void GtkWebWindow::give_document_token()
{
    if (!m_bridge_token.empty()) m_state.bridge_tokens.erase(m_bridge_token);
    m_bridge_token = new_bridge_token();
    m_state.bridge_tokens.emplace(m_bridge_token, this);
    std::string script = bridge_token_script(m_bridge_token);
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::web_process_terminated(WebKitWebProcessTerminationReason reason)
{
    WindowEvent event;
    event.kind = WindowEventKind::WebProcessEnded;
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        event.process_end = WebProcessEnd::Crashed;
        break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        event.process_end = WebProcessEnd::ExceededMemoryLimit;
        break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        event.process_end = WebProcessEnd::EndedByApplication;
        break;
    }
    // The core may destroy this window before the call returns.
    std::string label = m_label;
    m_state.backend_host().window_event(label, event);
}

void GtkWebWindow::focus_changed(bool focused)
{
    WindowEvent event;
    event.kind = WindowEventKind::Focused;
    event.focused = focused;
    m_state.backend_host().window_event(m_label, event);
}

void GtkWebWindow::configured()
{
    PhysicalSize size = current_outer_size();
    if (size == m_reported_size) return;
    m_reported_size = size;
    WindowEvent event;
    event.kind = WindowEventKind::Resized;
    event.size = size;
    m_state.backend_host().window_event(m_label, event);
}

void GtkWebWindow::state_changed(GdkEventWindowState* event)
{
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return;
    m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Like other desktops, a minimise or restore is reported as a resize.
    WindowEvent resized;
    resized.kind = WindowEventKind::Resized;
    resized.size = current_outer_size();
    m_state.backend_host().window_event(m_label, resized);
}

void GtkWebWindow::close_requested()
{
    // The core may destroy this window before the call returns.
    std::string label = m_label;
    m_state.backend_host().close_requested(label);
}

} // namespace tovan

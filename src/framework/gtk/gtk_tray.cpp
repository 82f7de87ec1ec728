/*
 * Shows the tray item either as an ayatana app indicator or as a GTK status icon in an X11 tray.
 * create chooses between them by asking a StatusNotifier watcher over the session bus and by
 * checking who owns the X11 tray selection. It builds the GTK menu first and then one icon kind.
 * The later setters branch on whether m_status_icon is set and otherwise use the indicator. The
 * tray registers itself in state.trays under its id, and indicator icons travel as PNG files in a
 * temporary folder that the destructor deletes.
 */
#include "framework/gtk/gtk_tray.h"

#include "framework/gtk/gtk_menu.h"
#include "framework/gtk/gtk_pixbuf.h"
#include "framework/gtk/gtk_screen.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>

#include <X11/Xlib.h>
#undef Status

namespace tovan {

namespace {

// Upper bound, in milliseconds, on the synchronous D-Bus property query made while the tray is
// being created.
constexpr int BUS_QUERY_TIMEOUT_MS = 1000;

} // namespace

// Returns false when there is no session bus address, no bus, no reply within the timeout, or a
// non-boolean value. NO_AUTO_START keeps the query from launching a watcher that is not already
// running.
bool status_notifier_host_available()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset or empty address is checked before g_bus_get_sync is tried.
    if (!address || !*address) return false;
    auto bus = GLibRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_QUERY_TIMEOUT_MS, nullptr, nullptr));
    if (!reply) return false;
    GVariant* unpacked = nullptr;
    // Properties.Get wraps its value in a variant; "(v)" hands out a new reference, which is
    // adopted on the next line so that it is released.
    g_variant_get(reply.get(), "(v)", &unpacked);
    auto value = GLibRef<GVariant>::adopt(unpacked);
    // The type check keeps g_variant_get_boolean from being called on a value of another type.
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

// A tray owns the selection _NET_SYSTEM_TRAY_S<n> for screen n, for example "_NET_SYSTEM_TRAY_S0"
// on screen 0. The function returns false when GDK's default display is not an X11 display.
bool x11_system_tray_available()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    // With only_if_exists False the atom is created if it is missing; a selection that nobody owns
    // then reports owner 0.
    Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
    return XGetSelectionOwner(xdisplay, atom) != 0;
}

GtkTray::GtkTray(GtkBackend::State& state, std::string id) : m_state(state), m_id(std::move(id)) {}

Result<std::unique_ptr<GtkTray>> GtkTray::create(GtkBackend::State& state, const TrayIconConfig& config)
{
    state.assert_main_thread();
    bool x11_tray = x11_system_tray_available();
    bool wants_clicks = !config.menu_on_left_click;
    // For example, menu_on_left_click false with an X11 tray gives the status icon even when a
    // StatusNotifier host runs. menu_on_left_click true with both hosts gives the indicator. Only
    // a StatusNotifier host gives the indicator.
    bool use_status_icon = x11_tray && (wants_clicks || !status_notifier_host_available());
    if (!use_status_icon && !status_notifier_host_available())
        return fail("No system tray runs on this desktop, so the menu-bar item cannot be shown.");
    // The constructor is private, so the tray is made with new instead of make_unique.
    std::unique_ptr<GtkTray> tray(new GtkTray(state, config.id));
    tray->m_menu_on_left_click = config.menu_on_left_click;
    // The menu comes first because build_indicator hands it to the indicator and button_event pops
    // it up.
    tray->build_menu(config);
    if (use_status_icon) {
        tray->build_status_icon(config);
    } else if (Status built = tray->build_indicator(config); !built) {
        return fail(built.error());
    }
    // The tray is registered only after it is fully built; a later tray with the same id
    // overwrites this entry.
    state.trays[config.id] = tray.get();
    return tray;
}

void GtkTray::build_menu(const TrayIconConfig& config)
{
    // g_object_ref_sink takes the floating reference, so m_menu owns the menu rather than any
    // parent it is attached to later.
    m_menu = GObjectRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    auto actions = std::make_shared<MenuActions>();
    BackendHost* host = m_state.host;
    std::string id = m_id;
    // The callback captures the host and a copy of the id, not this.
    actions->chosen = [host, id](const std::string& item) { host->tray_menu_chosen(id, item); };
    // Quit is the only predefined item that does anything in the tray menu.
    actions->predefined = [host](PredefinedItem item) {
        if (item == PredefinedItem::Quit) host->quit_chosen();
    };
    if (config.menu) fill_menu_shell(GTK_MENU_SHELL(m_menu.get()), config.menu->entries, nullptr, actions);
    gtk_widget_show_all(m_menu.get());
}

Result<std::string> GtkTray::write_icon_file(const RgbaImage& icon)
{
    if (m_icon_folder.empty()) {
        // The folder is made once per tray, on the first icon; g_dir_make_tmp fills in the XXXXXX
        // part.
        g_autofree gchar* folder = g_dir_make_tmp("tovan-tray-XXXXXX", nullptr);
        if (!folder) return fail("The menu-bar item's icon cannot be stored.");
        m_icon_folder = folder;
    }
    GObjectRef<GdkPixbuf> pixbuf = pixbuf_from_rgba(icon);
    if (!pixbuf) return fail("The menu-bar item's icon is not a whole RGBA image.");
    // For example, id "main" on its second icon gives the name "main-2" and the file main-2.png.
    // The name is returned without its extension because the indicator looks icons up by name in
    // its theme path.
    std::string name = m_id + "-" + std::to_string(++m_icon_serial);
    std::string path = m_icon_folder + "/" + name + ".png";
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr))
        return fail("The menu-bar item's icon cannot be stored.");
    // The previous file is no longer shown.
    if (m_icon_serial > 1)
        std::filesystem::remove(m_icon_folder + "/" + m_id + "-" + std::to_string(m_icon_serial - 1) + ".png");
    return name;
}

Status GtkTray::build_indicator(const TrayIconConfig& config)
{
    // The icon name starts empty; set_icon supplies the real icon.
    m_indicator =
        GObjectRef<AppIndicator>::adopt(app_indicator_new(m_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_menu(m_indicator.get(), GTK_MENU(m_menu.get()));
    if (config.icon) {
        if (Status set = set_icon(*config.icon); !set) return set;
    }
    app_indicator_set_title(m_indicator.get(), config.tooltip.c_str());
    if (config.title) app_indicator_set_label(m_indicator.get(), config.title->c_str(), "");
    // The indicator is activated last, once its menu, icon and labels are set.
    app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

// GtkStatusIcon is deprecated in GTK 3; this bracket silences those warnings up to the end of the
// destructor.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void GtkTray::build_status_icon(const TrayIconConfig& config)
{
    m_status_icon = GObjectRef<GtkStatusIcon>::adopt(gtk_status_icon_new());
    // A failed icon is ignored here: the status icon is still shown and create still succeeds.
    if (config.icon) (void)set_icon(*config.icon);
    gtk_status_icon_set_tooltip_text(m_status_icon.get(), config.tooltip.c_str());
    gtk_status_icon_set_title(m_status_icon.get(), config.title.value_or(config.tooltip).c_str());
    // The icon keeps the program's own window class. Naming the icon would hide, unrealize and
    // show again the tray window that the tray may already have embedded, and GDK then reports a
    // map it never froze updates for (a Gdk-CRITICAL at every start).
    auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
        return static_cast<GtkTray*>(self)->button_event(event);
    };
    // Press and release share one handler so that a click is reported with both its Down and Up
    // states. Because this is the user data, the destructor can disconnect both handlers at once.
    g_signal_connect(m_status_icon.get(), "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(m_status_icon.get(), "button-release-event", G_CALLBACK(on_button), this);
    gtk_status_icon_set_visible(m_status_icon.get(), TRUE);
}

bool GtkTray::button_event(GdkEventButton* event)
{
    // Button 1 is Left and button 3 is Right; any other number, such as 2 or 8, is reported as
    // Middle.
    MouseButton button = event->button == 1   ? MouseButton::Left
                         : event->button == 3 ? MouseButton::Right
                                              : MouseButton::Middle;
    // Clicks of a button that opens the menu belong to the menu.
    bool opens_menu = button == MouseButton::Right || (button == MouseButton::Left && m_menu_on_left_click);
    if (opens_menu) {
        // The menu pops up on the press only; the release of that button is still swallowed.
        if (event->type == GDK_BUTTON_PRESS)
            gtk_menu_popup_at_pointer(GTK_MENU(m_menu.get()), reinterpret_cast<GdkEvent*>(event));
        return true;
    }
    // A triple press is dropped, while the ordinary presses around it are still reported.
    if (event->type == GDK_3BUTTON_PRESS) return true;
    TrayIconEvent reported;
    reported.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
    reported.id = m_id;
    // Root coordinates are logical; at scale 2, an x_root of 100 is reported as 200.
    int scale = screen_scale();
    reported.position = {event->x_root * scale, event->y_root * scale};
    if (Result<std::optional<Rect>> area = rect(); area && *area) reported.rect = **area;
    reported.button = button;
    reported.button_state = event->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
    // Returning true stops any other handlers for the event.
    m_state.backend_host().tray_icon_event(reported);
    return true;
}

Status GtkTray::set_icon(const RgbaImage& icon)
{
    // A status icon takes a pixbuf directly, whereas the indicator needs a file in its theme path.
    if (m_status_icon.get()) {
        GObjectRef<GdkPixbuf> pixbuf = pixbuf_from_rgba(icon);
        if (!pixbuf) return fail("The menu-bar item's icon is not a whole RGBA image.");
        gtk_status_icon_set_from_pixbuf(m_status_icon.get(), pixbuf.get());
        return {};
    }
    Result<std::string> name = write_icon_file(icon);
    if (!name) return fail(name.error());
    app_indicator_set_icon_theme_path(m_indicator.get(), m_icon_folder.c_str());
    app_indicator_set_icon_full(m_indicator.get(), name->c_str(), "");
    return {};
}

Status GtkTray::set_tooltip(const std::string& tooltip)
{
    if (m_status_icon.get())
        gtk_status_icon_set_tooltip_text(m_status_icon.get(), tooltip.c_str());
    else
        app_indicator_set_title(m_indicator.get(), tooltip.c_str());
    return {};
}

Status GtkTray::set_title(const std::optional<std::string>& title)
{
    // An X11 tray shows icons only; the title is the icon's name for assistive tools there.
    if (m_status_icon.get())
        gtk_status_icon_set_title(m_status_icon.get(), title.value_or("").c_str());
    else
        app_indicator_set_label(m_indicator.get(), title.value_or("").c_str(), "");
    return {};
}

Result<std::optional<Rect>> GtkTray::rect()
{
    GdkRectangle area{};
    // The result is empty for an indicator, for an icon that is not yet embedded, or when no
    // geometry is available. For example, area 10,0 and 24x24 at scale 2 gives position 20,0 and
    // size 48x48.
    if (!m_status_icon.get() || !gtk_status_icon_is_embedded(m_status_icon.get()) ||
        !gtk_status_icon_get_geometry(m_status_icon.get(), nullptr, &area, nullptr))
        return std::optional<Rect>();
    int scale = screen_scale();
    return std::optional<Rect>(
        Rect{PhysicalPosition{area.x * scale, area.y * scale},
             PhysicalSize{static_cast<uint32_t>(area.width * scale), static_cast<uint32_t>(area.height * scale)}});
}

GtkTray::~GtkTray()
{
    auto registered = m_state.trays.find(m_id);
    // The entry is erased only if it still points here, because a newer tray with the same id may
    // have replaced it.
    if (registered != m_state.trays.end() && registered->second == this) m_state.trays.erase(registered);
    if (m_status_icon.get()) {
        // The handlers are disconnected first so that no button_event reaches a tray that is being
        // destroyed.
        g_signal_handlers_disconnect_by_data(m_status_icon.get(), this);
        gtk_status_icon_set_visible(m_status_icon.get(), FALSE);
        m_status_icon.reset();
    }
    if (m_indicator.get()) {
        // PASSIVE hides the indicator before its reference is dropped.
        app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        m_indicator.reset();
    }
    gtk_widget_destroy(m_menu.get());
    m_menu.reset();
    if (!m_icon_folder.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_icon_folder, ignored);
    }
}

G_GNUC_END_IGNORE_DEPRECATIONS

Status GtkTray::set_item_text(const std::string& item_id, const std::string& text)
{
    // Both icon kinds share this one menu, so items are found in it by id whichever way the tray
    // is shown.
    return set_menu_widget_text(GTK_MENU_SHELL(m_menu.get()), item_id, text);
}

Status GtkTray::set_item_checked(const std::string& item_id, bool checked)
{
    return set_menu_widget_checked(GTK_MENU_SHELL(m_menu.get()), item_id, checked);
}

} // namespace tovan

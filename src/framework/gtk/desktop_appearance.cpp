/*
 * Follows the desktop settings portal's color-scheme over the session bus. start makes a
 * Connection and, when a session bus is configured, asks GLib for it asynchronously. bus_reached
 * then subscribes to SettingChanged and reads the current value with ReadOne, falling back to Read
 * on portals that lack ReadOne. Each answer or matching signal is turned into a ColorScheme by
 * color_scheme_from_portal and handed to the listener. The Connection's cancellable ties every
 * pending call to the Connection's lifetime, and destroying the Connection cancels those calls and
 * drops the subscription.
 */
#include "framework/gtk/desktop_appearance.h"

#include "framework/gtk/desktop_notify.h"

#include "base/linux/glib_ref.h"
#include "framework/gtk/desktop_portal.h"

#include <gio/gio.h>

#include <string_view>

namespace tovan {

namespace {

// The interface, namespace and key that name the setting. The namespace and key are sent in every
// read and matched again in the signal.
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";
// A portal that is started for the call gets this long to answer.
constexpr int CALL_TIMEOUT_MS = 3000;

// Tells a call given up because the watch went apart from one that failed. A cancelled callback
// must not touch its Connection, which is already gone.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

} // namespace

std::optional<ColorScheme> color_scheme_from_portal(GVariant* value)
{
    // Retained, not adopted, so the caller keeps its own reference. The loop below swaps in
    // unwrapped values that this holder then owns.
    auto inner = GLibRef<GVariant>::retain(value);
    // Read answers the value inside one more variant than ReadOne and the signal do.
    while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT))
        inner = GLibRef<GVariant>::adopt(g_variant_get_variant(inner.get()));
    // Stays empty when the innermost value is not a uint32, so a value of any other shape reaches
    // no listener.
    std::optional<ColorScheme> scheme;
    if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) {
        // For example, a Read answer of v(v(u 1)) is unwrapped twice and gives PreferDark. A 0, or
        // any number other than 1 and 2, gives NoPreference.
        switch (g_variant_get_uint32(inner.get())) {
        case 1:
            scheme = ColorScheme::PreferDark;
            break;
        case 2:
            scheme = ColorScheme::PreferLight;
            break;
        default:
            scheme = ColorScheme::NoPreference;
            break;
        }
    }
    return scheme;
}

// Everything the callbacks reach through their user data. GLib carries its address, so it lives on
// the heap behind a unique_ptr and never moves.
struct DesktopColorSchemeWatch::Connection {
    Listener on_scheme;
    // Shared by g_bus_get and every portal call, so the one cancel in the destructor stops them
    // all.
    GLibRef<GCancellable> cancellable = GLibRef<GCancellable>::adopt(g_cancellable_new());
    GLibRef<GDBusConnection> bus;
    // Zero until bus_reached subscribes, so the destructor unsubscribes only when a real
    // subscription id is held.
    guint subscription = 0;

    ~Connection()
    {
        // Pending calls still finish, with the cancelled error, and then touch nothing.
        g_cancellable_cancel(cancellable.get());
        if (bus && subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }

    void deliver(GVariant* value)
    {
        // Values that name no color scheme are dropped here rather than passed on as a default.
        if (std::optional<ColorScheme> scheme = color_scheme_from_portal(value)) on_scheme(*scheme);
    }

    void read(const char* method)
    {
        // Asynchronous and bounded by CALL_TIMEOUT_MS. The reply goes to read_one_answered or
        // read_answered by method name, so only a failed ReadOne can lead to a retry with Read,
        // and a failed Read ends there.
        g_dbus_connection_call(bus.get(), PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, method,
                               g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable.get(),
                               std::string_view(method) == "ReadOne" ? read_one_answered : read_answered, this);
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data, bool retry_with_read)
    {
        g_autoptr(GError) error = nullptr;
        // Gives the (v) tuple, or null with error set. Cancelled calls also arrive here, which is
        // why data is not touched before the error is looked at.
        auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (!reply) {
            bool gone = cancelled(error);
            // Portals older than ReadOne only know Read.
            bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            // data is dereferenced only when the call was not cancelled, because a cancelled call
            // means the Connection has been destroyed.
            if (!gone && older && retry_with_read) static_cast<Connection*>(data)->read("Read");
            return;
        }
        // Child 0 of the (v) reply is the variant that holds the setting; color_scheme_from_portal
        // unwraps it further.
        auto value = GLibRef<GVariant>::adopt(g_variant_get_child_value(reply.get(), 0));
        static_cast<Connection*>(data)->deliver(value.get());
    }

    static void read_one_answered(GObject* source, GAsyncResult* result, gpointer data)
    {
        answered(source, result, data, true);
    }

    static void read_answered(GObject* source, GAsyncResult* result, gpointer data)
    {
        answered(source, result, data, false);
    }

    static void setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data)
    {
        // Signals of any other shape are dropped before g_variant_get, whose format must match the
        // value.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The two &s strings are borrowed from parameters. The v gives a new reference, which is
        // adopted below so that it is released on every path.
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        auto held = GLibRef<GVariant>::adopt(value);
        // The subscription already filters on the appearance namespace as its first argument; here
        // the key is checked too, so other appearance settings are ignored.
        if (std::string_view(space) == APPEARANCE && std::string_view(key) == COLOR_SCHEME)
            static_cast<Connection*>(data)->deliver(held.get());
    }

    static void bus_reached(GObject*, GAsyncResult* result, gpointer data)
    {
        g_autoptr(GError) error = nullptr;
        auto bus = GLibRef<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
        // No session bus: GTK's own settings stay.
        if (!bus) return;
        // Not cancelled (a cancelled call answers no bus), so the watcher is still there.
        auto* connection = static_cast<Connection*>(data);
        // The bus is kept so that the destructor can unsubscribe on it.
        connection->bus = std::move(bus);
        // Subscribed before the first read, so that no change between the two is missed.
        connection->subscription = g_dbus_connection_signal_subscribe(
            connection->bus.get(), PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged", PORTAL_PATH, APPEARANCE,
            G_DBUS_SIGNAL_FLAGS_NONE, setting_changed, connection, nullptr);
        // Starts with ReadOne; answered falls back to Read only for an unknown-method error.
        connection->read("ReadOne");
    }
};

DesktopColorSchemeWatch::DesktopColorSchemeWatch(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{}

DesktopColorSchemeWatch::~DesktopColorSchemeWatch() = default;

// A watch is returned on both paths, even without a bus, so the owner holds and destroys it the
// same way.
std::unique_ptr<DesktopColorSchemeWatch> DesktopColorSchemeWatch::start(Listener on_scheme)
{
    auto connection = std::make_unique<Connection>();
    connection->on_scheme = std::move(on_scheme);
    // Without a bus GLib would launch one: there is then no portal to follow.
    if (!session_bus_configured())
        return std::unique_ptr<DesktopColorSchemeWatch>(new DesktopColorSchemeWatch(std::move(connection)));
    // connection.get() stays valid after the unique_ptr moves into the watch below, because moving
    // the pointer does not move the Connection.
    g_bus_get(G_BUS_TYPE_SESSION, connection->cancellable.get(), Connection::bus_reached, connection.get());
    return std::unique_ptr<DesktopColorSchemeWatch>(new DesktopColorSchemeWatch(std::move(connection)));
}

} // namespace tovan

/*
 * Shows desktop notifications only after short, bounded checks of the session bus.
 * show_desktop_notification takes a process-wide lock and requires a configured session bus before
 * connecting to it. It makes sure something owns the notifications name, starting it by bus
 * activation if needed, and asks that daemon whether it reads body markup. It then starts
 * libnotify once with the application name and shows the notification, escaping the body for
 * daemons that read markup. Every failure comes back as a text made by unavailable.
 */
#include "framework/gtk/desktop_notify.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/linux/glib_ref.h"
#include "base/text.h"

namespace tovan {

namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr int BUS_QUERY_TIMEOUT_MS = 2000;
// Starting a daemon by bus activation may take a moment (it opens its own display connection).
constexpr int DAEMON_START_TIMEOUT_MS = 5000;

// Every error text this file returns passes through here, so callers can show it as it is.
std::string unavailable(const std::string& reason) { return "Notifications are unavailable: " + reason; }

// Calls a method of the bus itself; answers its reply or the error text.
Result<GLibRef<GVariant>> call_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                                   const GVariantType* reply_type, int timeout_ms)
{
    g_autoptr(GError) error = nullptr;
    // NO_AUTO_START and the explicit timeout keep the call from starting services or waiting
    // longer than asked. A floating parameters variant is consumed by the call.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    // A null reply comes with error set, and its message becomes the failure text.
    if (!reply) return fail(error->message);
    return GLibRef<GVariant>::adopt(reply);
}

// Whether the running daemon reads markup in a notification's body.
Result<bool> daemon_reads_body_markup(GDBusConnection* bus)
{
    g_autoptr(GError) error = nullptr;
    auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_sync(
        bus, NOTIFICATIONS_NAME, "/org/freedesktop/Notifications", NOTIFICATIONS_NAME, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_QUERY_TIMEOUT_MS, nullptr, &error));
    // A daemon that does not answer GetCapabilities within the bounded timeout makes the whole
    // notification fail.
    if (!reply)
        return fail(
            unavailable("the notification daemon did not say what it shows (" + std::string(error->message) + ")."));
    auto list = GLibRef<GVariant>::adopt(g_variant_get_child_value(reply.get(), 0));
    gsize count = 0;
    // The strings stay the variant's; only the array is ours.
    g_autofree const gchar** names = g_variant_get_strv(list.get(), &count);
    bool markup = false;
    // Any one entry equal to body-markup decides the answer; an empty list gives false.
    for (gsize i = 0; i < count; ++i) markup = markup || std::string_view(names[i]) == "body-markup";
    return markup;
}

Status ensure_daemon(GDBusConnection* bus)
{
    // NameHasOwner is asked of the bus itself, so asking starts no daemon.
    Result<GLibRef<GVariant>> owned = call_bus(bus, "NameHasOwner", g_variant_new("(s)", NOTIFICATIONS_NAME),
                                               G_VARIANT_TYPE("(b)"), BUS_QUERY_TIMEOUT_MS);
    if (!owned) return fail(unavailable(owned.error()));
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    // A daemon already running needs nothing more.
    if (has_owner) return {};
    // Asks the bus to activate the daemon. The longer timeout covers a daemon that takes a moment
    // to start.
    Result<GLibRef<GVariant>> started =
        call_bus(bus, "StartServiceByName", g_variant_new("(su)", NOTIFICATIONS_NAME, 0u), G_VARIANT_TYPE("(u)"),
                 DAEMON_START_TIMEOUT_MS);
    if (!started) return fail(unavailable("no notification daemon runs on the session bus (" + started.error() + ")."));
    return {};
}

} // namespace

bool session_bus_configured()
{
    // Any non-empty address counts, whatever it points at; an empty value counts as unset.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // Otherwise the bus must be a socket at $XDG_RUNTIME_DIR/bus. A stat error counts as no
    // socket.
    return runtime_dir && *runtime_dir &&
           std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", ignored);
}

Status show_desktop_notification(const std::string& app_name, const std::string& title,
                                 const std::optional<std::string>& body)
{
    // One lock across all threads, so the bus checks and libnotify's start run one call at a time.
    static std::mutex serialised;
    std::lock_guard lock(serialised);
    if (!session_bus_configured()) return fail(unavailable("there is no session bus."));
    g_autoptr(GError) error = nullptr;
    auto bus = GLibRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return fail(unavailable(error->message));
    Status daemon = ensure_daemon(bus.get());
    // The capability query runs only when a daemon is there. The daemon's own error is returned
    // first, below.
    Result<bool> markup = daemon ? daemon_reads_body_markup(bus.get()) : Result<bool>(false);
    if (!daemon) return daemon;
    if (!markup) return fail(markup.error());
    // libnotify is started once per process with the first caller's app name; later calls skip
    // notify_init, so that name stays.
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail(unavailable("libnotify could not start."));
    // The summary is plain text for every daemon; the body is the page's text, which a daemon
    // that reads markup would otherwise turn into links, pictures and styles.
    std::optional<std::string> shown_body;
    // A missing body stays missing, while an empty string stays an empty body.
    if (body) shown_body = *markup ? escape_markup_text(*body) : *body;
    auto notification = GLibRef<NotifyNotification>::adopt(
        notify_notification_new(title.c_str(), shown_body ? shown_body->c_str() : nullptr, nullptr));
    if (!notify_notification_show(notification.get(), &error)) return fail(unavailable(error->message));
    return {};
}

} // namespace tovan

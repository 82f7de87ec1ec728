/*
 * Posts desktop notifications through the freedesktop notification server on the session bus and
 * turns the user's clicks on them into responses. The session bus is opened on first use and kept
 * in m_bus. register_category stores the category and handler and subscribes once to the server's
 * ActionInvoked and NotificationClosed signals. post asks for the server's capabilities, builds
 * the action list, reuses the server id of an earlier notification with the same request
 * identifier, and records the id the server returns in m_open. The signal handlers map a server id
 * back through m_open to the caller's identifier, and one mutex guards all of this shared state.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "platform/linux/gio_calls.h"
#include "platform/linux/linux_platform.h"
#include "platform/system_tool.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";
// The bus daemon itself, which is asked whether the server's name is owned or activatable before
// anything calls the server.
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
// A server that reads markup in the body: the page's text is escaped for it.
constexpr std::string_view BODY_MARKUP = "body-markup";
// Bounds each query of the bus daemon and the opening of the session bus in connection().
constexpr auto BUS_LIMIT = 2s;
// Identifiers of notifications the server has not closed yet; the oldest are forgotten first.
constexpr std::size_t REMEMBERED_NOTIFICATIONS = 256;
// Label sent with NOTIFICATION_DEFAULT_ACTION as the first identifier and label pair of every
// posted notification.
constexpr std::string_view DEFAULT_ACTION_LABEL = "Open";

// GDBus takes an int of milliseconds in which -1 selects its own default timeout, so a spent limit
// is raised to 1 ms. For example, a deadline passed 5 ms ago gives -5 ms, which becomes 1 ms
// rather than GDBus's default.
int timeout_ms(std::chrono::milliseconds limit) { return static_cast<int>(std::max<long long>(limit.count(), 1)); }

// Calls a method of the bus within `limit`.
Result<GLibRef<GVariant>> call_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                                   const GVariantType* reply_type, std::chrono::milliseconds limit)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(limit), nullptr, &error);
    if (reply == nullptr) return fail(take_error_text(error));
    return GLibRef<GVariant>::adopt(reply);
}

// Calls a method of the server within `limit`. The bus starts a server that is not running yet
// but can be started on demand, as most desktops' servers are.
Result<GLibRef<GVariant>> call_server(GDBusConnection* bus, const char* method, GVariant* parameters,
                                      const GVariantType* reply_type, std::chrono::milliseconds limit)
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, method, parameters, reply_type,
                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms(limit), nullptr, &error);
    if (reply == nullptr) return fail(take_error_text(error));
    return GLibRef<GVariant>::adopt(reply);
}

// The strings of an "(as)" reply.
std::vector<std::string> string_list(GVariant* reply)
{
    // Child 0 is the "as" array inside the one-element reply tuple.
    auto list = GLibRef<GVariant>::adopt(g_variant_get_child_value(reply, 0));
    gsize count = 0;
    // The strings stay the variant's; only the array is ours.
    g_autofree const gchar** names = g_variant_get_strv(list.get(), &count);
    // Each borrowed C string is copied into a std::string while `list` still holds the variant
    // alive.
    return std::vector<std::string>(names, names + count);
}

bool holds(const std::vector<std::string>& strings, std::string_view wanted)
{
    return std::find(strings.begin(), strings.end(), wanted) != strings.end();
}

// Whether a server owns the name or the bus would start one for it.
bool server_reachable(GDBusConnection* bus)
{
    // A running server answers here, so the activatable list is asked for only when nobody owns
    // the name.
    Result<GLibRef<GVariant>> owned =
        call_bus(bus, "NameHasOwner", g_variant_new("(s)", SERVER_NAME), G_VARIANT_TYPE("(b)"), BUS_LIMIT);
    if (!owned) return false;
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    if (has_owner) return true;
    Result<GLibRef<GVariant>> activatable =
        call_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), BUS_LIMIT);
    // A failed listing counts as unreachable, just like a failed NameHasOwner call.
    return activatable && holds(string_list(activatable->get()), SERVER_NAME);
}

// The freedesktop notification server on the session bus. Responses arrive as its
// ActionInvoked signal, on the main thread, which subscribed to it.
class FreedesktopNotificationCentre final : public NotificationCentre {
public:
    // The subscriptions carry `this` as user data, so they are removed before the object goes.
    // Subscriptions exist only after register_category has opened the bus, so with no bus there is
    // nothing to undo.
    ~FreedesktopNotificationCentre() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_bus) return;
        for (guint subscription : m_subscriptions) g_dbus_connection_signal_unsubscribe(m_bus.get(), subscription);
    }

    // A server that runs, or that the bus starts when it is first called.
    bool available() override
    {
        GLibRef<GDBusConnection> bus = connection();
        return bus && server_reachable(bus.get());
    }

    // The server asks nobody: a running server means notifications are allowed.
    NotificationAuthorization authorization(std::chrono::milliseconds) override
    {
        // With no reachable server the answer is Unknown, never Denied.
        return available() ? NotificationAuthorization::Allowed : NotificationAuthorization::Unknown;
    }

    PermissionRequestOutcome request_permission(std::chrono::milliseconds) override
    {
        // No prompt is shown; the outcome follows availability alone.
        return available() ? PermissionRequestOutcome::Granted : PermissionRequestOutcome::Failed;
    }

    // A later call replaces the category and handler, but the signals are subscribed only on the
    // first call, so each signal reaches its handler once.
    Status register_category(const NotificationCategory& category, ResponseHandler handler) override
    {
        GLibRef<GDBusConnection> bus = connection();
        if (!bus) return fail("there is no session bus");
        std::lock_guard lock(m_mutex);
        m_category = category;
        m_handler = std::move(handler);
        if (m_subscriptions.empty()) {
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), SERVER_NAME, SERVER_INTERFACE, "ActionInvoked", SERVER_PATH, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, this, nullptr));
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), SERVER_NAME, SERVER_INTERFACE, "NotificationClosed", SERVER_PATH, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed, this, nullptr));
        }
        return {};
    }

    // The server lists no categories; it lists whether it shows buttons at all.
    std::optional<std::vector<NotificationCategory>> registered_categories(std::chrono::milliseconds limit) override
    {
        GLibRef<GDBusConnection> bus = connection();
        if (!bus) return std::nullopt;
        // Capabilities are fetched on every call, outside the lock, so a slow server does not hold
        // m_mutex.
        Result<std::vector<std::string>> capabilities = server_capabilities(bus.get(), limit);
        if (!capabilities) return std::nullopt;
        std::lock_guard lock(m_mutex);
        // Without a registered category, or when the server does not list "actions", the answer is
        // nullopt.
        if (!holds(*capabilities, "actions") || !m_category) return std::nullopt;
        return std::vector<NotificationCategory>{*m_category};
    }

    bool post(const std::string& request_identifier, const std::string& title, const std::string& body,
              std::chrono::milliseconds limit) override
    {
        GLibRef<GDBusConnection> bus = connection();
        if (!bus) return false;
        // GetCapabilities and Notify share one budget. For example, with a 1000 ms limit and a 300
        // ms capabilities reply, Notify gets about 700 ms.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Result<std::vector<std::string>> capabilities = server_capabilities(bus.get(), limit);
        if (!capabilities) return false;
        std::string shown_body = holds(*capabilities, BODY_MARKUP) ? escape_markup_text(body) : body;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Zero asks the server for a new notification; a remembered id makes it replace that
        // notification instead.
        guint32 replaces = 0;
        {
            std::lock_guard lock(m_mutex);
            // Actions go as a flat list of identifier and label pairs, the default action first
            // and then the category's own actions.
            g_variant_builder_add(&actions, "s", std::string(NOTIFICATION_DEFAULT_ACTION).c_str());
            g_variant_builder_add(&actions, "s", std::string(DEFAULT_ACTION_LABEL).c_str());
            if (m_category) {
                for (const NotificationActionSpec& action : m_category->actions) {
                    g_variant_builder_add(&actions, "s", action.identifier.c_str());
                    g_variant_builder_add(&actions, "s", action.title.c_str());
                }
            }
            // The whole deque is scanned in order, so the newest entry for the identifier decides.
            for (const auto& [id, identifier] : m_open) {
                if (identifier == request_identifier) replaces = id;
            }
        }
        const char* app_name = g_get_application_name();
        // The summary is plain text for every server; only the body may be read as markup.
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name != nullptr ? app_name : "", replaces, "",
                                             title.c_str(), shown_body.c_str(), &actions, nullptr, -1);
        // The result may be zero or negative once the deadline has passed; timeout_ms raises it to
        // 1 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Result<GLibRef<GVariant>> reply = call_server(bus.get(), "Notify", parameters, G_VARIANT_TYPE("(u)"), left);
        if (!reply) return false;
        guint32 id = 0;
        g_variant_get(reply->get(), "(u)", &id);
        // Recording the id lets later signals and a repost with the same identifier find this
        // notification.
        remember(id, request_identifier);
        return true;
    }

    void open_settings() override
    {
        // XDG_CURRENT_DESKTOP may list several names, so a substring match is used. Desktops that
        // are neither GNOME nor KDE get nothing opened.
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        std::string_view names = desktop != nullptr ? desktop : "";
        if (names.find("GNOME") != std::string_view::npos) {
            (void)start_detached_tool("gnome-control-center", {"notifications"});
        } else if (names.find("KDE") != std::string_view::npos) {
            (void)start_detached_tool("systemsettings", {"kcm_notifications"});
        }
    }

private:
    static Result<std::vector<std::string>> server_capabilities(GDBusConnection* bus, std::chrono::milliseconds limit)
    {
        Result<GLibRef<GVariant>> reply = call_server(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), limit);
        if (!reply) return fail(reply.error());
        return string_list(reply->get());
    }

    // A reference of the caller's own to the session bus, or none.
    GLibRef<GDBusConnection> connection()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_bus) return GLibRef<GDBusConnection>::retain(m_bus.get());
        }
        Result<GLibRef<GDBusConnection>> bus = connect_bus(BusKind::Session, BUS_LIMIT);
        if (!bus) return {};
        std::lock_guard lock(m_mutex);
        if (!m_bus) m_bus = GLibRef<GDBusConnection>::retain(bus->get());
        return std::move(bus).value();
    }

    // An id the server reuses moves to the back. Past 256 entries the oldest is dropped; for
    // example, the 257th post forgets the first, whose clicks are then ignored.
    void remember(guint32 id, const std::string& identifier)
    {
        std::lock_guard lock(m_mutex);
        auto same = std::find_if(m_open.begin(), m_open.end(), [&](const auto& entry) { return entry.first == id; });
        if (same != m_open.end()) m_open.erase(same);
        m_open.emplace_back(id, identifier);
        if (m_open.size() > REMEMBERED_NOTIFICATIONS) m_open.pop_front();
    }

    std::optional<std::string> identifier_of(guint32 id)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [known, identifier] : m_open) {
            if (known == id) return identifier;
        }
        return std::nullopt;
    }

    // The handler is copied under the lock and called outside it, so it can call back into this
    // object, such as post, without deadlocking on the non-recursive mutex.
    static void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self_pointer)
    {
        auto* self = static_cast<FreedesktopNotificationCentre*>(self_pointer);
        // Signals of any other shape are ignored. "&s" borrows the action string from `parameters`
        // for the length of this call.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        std::optional<std::string> identifier = self->identifier_of(id);
        // Clicks on notifications this object did not post, or has forgotten, produce no response.
        if (!identifier) return;
        ResponseHandler handler;
        {
            std::lock_guard lock(self->m_mutex);
            handler = self->m_handler;
        }
        if (handler) handler(NotificationResponse{action, *identifier});
    }

    // Dropping a closed id means a later post with the same request identifier creates a new
    // notification instead of replacing one that has gone.
    static void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                       GVariant* parameters, gpointer self_pointer)
    {
        auto* self = static_cast<FreedesktopNotificationCentre*>(self_pointer);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::lock_guard lock(self->m_mutex);
        auto closed = std::find_if(self->m_open.begin(), self->m_open.end(),
                                   [&](const auto& entry) { return entry.first == id; });
        if (closed != self->m_open.end()) self->m_open.erase(closed);
    }

    std::mutex m_mutex;
    // Holds the cached session bus; set once by connection() and never cleared.
    GLibRef<GDBusConnection> m_bus;
    std::vector<guint> m_subscriptions;
    std::optional<NotificationCategory> m_category;
    ResponseHandler m_handler;
    // Pairs of server id and the caller's request identifier, oldest first, at most
    // REMEMBERED_NOTIFICATIONS long.
    std::deque<std::pair<guint32, std::string>> m_open;
};

} // namespace

std::shared_ptr<NotificationCentre> make_freedesktop_notification_centre()
{
    return std::make_shared<FreedesktopNotificationCentre>();
}

} // namespace tovan

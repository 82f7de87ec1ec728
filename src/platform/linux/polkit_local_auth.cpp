#include <gtk/gtk.h>
#include <polkit/polkit.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/thread.h"
#include "platform/linux/gio_calls.h"
#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr const char* AUTHORITY_NAME = "org.freedesktop.PolicyKit1";
constexpr const char* AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
// Connecting to the system bus and hearing from the authority (which the bus may start first),
// all together.
constexpr auto PROBE_LIMIT = 3s;
// The reason goes to the authority as this detail. The authority takes details only from
// trusted callers (uid 0 or the action's owner) and refuses the whole check otherwise, so other
// callers send none and the agent shows the action's own message.
constexpr const char* REASON_DETAIL = "reason";
// Where the shell's own note of the reason sits: near the top of the screen, clear of the
// agent's prompt, which desktops centre.
constexpr int REASON_TOP_MARGIN = 48;
constexpr int REASON_WIDTH_CHARS = 48;
constexpr int REASON_PADDING = 16;

bool reason_goes_to_authority() { return ::geteuid() == 0; }

// One call on the bus within `limit`; `auto_start` lets the bus start the authority first.
Result<GLibRef<GVariant>> call_bus(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                                   const char* method, GVariant* parameters, const GVariantType* reply_type,
                                   std::chrono::milliseconds limit, bool auto_start)
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply_type,
                                    auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<int>(std::max<long long>(limit.count(), 1)), nullptr, &error);
    if (reply == nullptr) return fail(take_error_text(error));
    return GLibRef<GVariant>::adopt(reply);
}

// Whether the bus has the authority, running or to be started on demand.
Result<bool> authority_installed(GDBusConnection* bus, const std::function<std::chrono::milliseconds()>& remaining)
{
    Result<GLibRef<GVariant>> owned =
        call_bus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                 g_variant_new("(s)", AUTHORITY_NAME), G_VARIANT_TYPE("(b)"), remaining(), false);
    if (!owned) return fail(owned.error());
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    if (has_owner) return true;
    Result<GLibRef<GVariant>> listed =
        call_bus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
                 nullptr, G_VARIANT_TYPE("(as)"), remaining(), false);
    if (!listed) return fail(listed.error());
    auto names = GLibRef<GVariant>::adopt(g_variant_get_child_value(listed->get(), 0));
    gsize count = 0;
    // The strings stay the variant's; only the array is ours.
    g_autofree const gchar** list = g_variant_get_strv(names.get(), &count);
    return std::any_of(list, list + count, [](const gchar* name) { return g_strcmp0(name, AUTHORITY_NAME) == 0; });
}

// "none" only when nothing could ever check the user: no system bus, or no authority on it,
// running or startable. An authority that is there but does not answer within the limit, or
// answers with an error, is a failure, so that the check fails rather than passes.
Result<LocalAuthMethod> find_method()
{
    const auto deadline = std::chrono::steady_clock::now() + PROBE_LIMIT;
    auto remaining = [deadline] {
        return std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 1ms);
    };
    Result<GLibRef<GDBusConnection>, BusFailure> connected = connect_bus_or_failure(BusKind::System, remaining());
    if (!connected) {
        if (connected.error().nothing_listens) return LocalAuthMethod::None;
        return fail("the system bus could not be reached: " + connected.error().text);
    }
    GDBusConnection* bus = connected->get();
    Result<bool> installed = authority_installed(bus, remaining);
    if (!installed) return fail("the system bus did not say whether polkit is there: " + installed.error());
    if (!*installed) return LocalAuthMethod::None;
    Result<GLibRef<GVariant>> answer =
        call_bus(bus, AUTHORITY_NAME, AUTHORITY_PATH, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", AUTHORITY_INTERFACE, "BackendName"), G_VARIANT_TYPE("(v)"), remaining(), true);
    if (!answer) return fail("polkit did not answer: " + answer.error());
    return LocalAuthMethod::Password;
}

// The reason of a check, shown by the shell itself for as long as the check runs, where the
// authority would not take it: the agent then shows only the action's fixed message. The window
// lives on the main thread, which the GTK backend runs; `open` and `close` post to it from the
// check's thread, in that order, and a process without a display shows nothing.
class ReasonNote {
public:
    static std::shared_ptr<ReasonNote> open(const std::string& reason)
    {
        auto note = std::shared_ptr<ReasonNote>(new ReasonNote("Tovan is trying to " + reason + "."));
        post(note, &ReasonNote::show);
        return note;
    }
    static void close_later(const std::shared_ptr<ReasonNote>& note) { post(note, &ReasonNote::close); }

private:
    explicit ReasonNote(std::string text) : m_text(std::move(text)) {}

    using Step = void (ReasonNote::*)();
    struct Posted {
        std::shared_ptr<ReasonNote> note;
        Step step;
    };

    static void post(const std::shared_ptr<ReasonNote>& note, Step step)
    {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* posted = static_cast<Posted*>(data);
                ((*posted->note).*(posted->step))();
                return G_SOURCE_REMOVE;
            },
            new Posted{note, step}, [](gpointer data) { delete static_cast<Posted*>(data); });
    }

    // Main thread.
    void show()
    {
        if (m_closed || gdk_display_get_default() == nullptr) return;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* shown = GTK_WINDOW(window);
        // Plain text throughout: the reason holds a page's words, which are never markup.
        gtk_window_set_title(shown, m_text.c_str());
        gtk_window_set_decorated(shown, FALSE);
        gtk_window_set_resizable(shown, FALSE);
        gtk_window_set_keep_above(shown, TRUE);
        gtk_window_set_skip_taskbar_hint(shown, TRUE);
        gtk_window_set_skip_pager_hint(shown, TRUE);
        // The agent's password field keeps the keyboard.
        gtk_window_set_accept_focus(shown, FALSE);
        gtk_window_set_focus_on_map(shown, FALSE);
        gtk_window_set_type_hint(shown, GDK_WINDOW_TYPE_HINT_UTILITY);
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_text(GTK_LABEL(label), m_text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), REASON_WIDTH_CHARS);
        gtk_container_set_border_width(GTK_CONTAINER(window), REASON_PADDING);
        gtk_container_add(GTK_CONTAINER(window), label);
        place_at_top(shown);
        gtk_widget_show_all(window);
        m_window = window;
    }

    static void place_at_top(GtkWindow* window)
    {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        gtk_window_set_gravity(window, GDK_GRAVITY_NORTH);
        gtk_window_move(window, area.x + area.width / 2, area.y + REASON_TOP_MARGIN);
    }

    // Main thread.
    void close()
    {
        m_closed = true;
        if (m_window != nullptr) gtk_widget_destroy(m_window);
        m_window = nullptr;
    }

    const std::string m_text;
    // Main thread only.
    GtkWidget* m_window = nullptr;
    bool m_closed = false;
};

// One check of the authority, on a thread of its own; the prompt's cancellable withdraws it.
class PolkitPrompt final : public LocalAuthPrompt {
public:
    PolkitPrompt() : m_cancellable(GLibRef<GCancellable>::adopt(g_cancellable_new())) {}

    void invalidate() override { g_cancellable_cancel(m_cancellable.get()); }
    GCancellable* cancellable() const { return m_cancellable.get(); }

private:
    GLibRef<GCancellable> m_cancellable;
};

struct CheckWait {
    bool done = false;
    GLibRef<PolkitAuthority> authority;
    GLibRef<PolkitAuthorizationResult> result;
    GError* error = nullptr;

    CheckWait() = default;
    CheckWait(const CheckWait&) = delete;
    CheckWait& operator=(const CheckWait&) = delete;
    ~CheckWait() { g_clear_error(&error); }
};

void authority_ready(GObject*, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<CheckWait*>(data);
    wait->authority = GLibRef<PolkitAuthority>::adopt(polkit_authority_get_finish(result, &wait->error));
    wait->done = true;
}

void check_done(GObject* authority, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<CheckWait*>(data);
    wait->result = GLibRef<PolkitAuthorizationResult>::adopt(
        polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(authority), result, &wait->error));
    wait->done = true;
}

LocalAuthReply reply_of(const CheckWait& wait)
{
    if (!wait.result) {
        bool cancelled = g_error_matches(wait.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        return cancelled ? LocalAuthReply::Cancelled : LocalAuthReply::Failed;
    }
    if (polkit_authorization_result_get_is_authorized(wait.result.get())) return LocalAuthReply::Passed;
    if (polkit_authorization_result_get_dismissed(wait.result.get())) return LocalAuthReply::Cancelled;
    return LocalAuthReply::Failed;
}

// The check itself. Its waits end when the prompt is withdrawn (its cancellable), which the
// caller does once its own deadline has passed.
LocalAuthReply run_check(const std::string& action_id, const std::string& reason, GCancellable* cancellable)
{
    CheckWait wait;
    BoundedGioCall call(std::nullopt);
    polkit_authority_get_async(cancellable, authority_ready, &wait);
    call.run_until(wait.done);
    if (!wait.authority) return reply_of(wait);
    wait.done = false;
    auto subject = GLibRef<PolkitSubject>::adopt(polkit_unix_process_new_for_owner(::getpid(), 0, ::getuid()));
    auto details = GLibRef<PolkitDetails>::adopt(polkit_details_new());
    std::shared_ptr<ReasonNote> note;
    if (reason_goes_to_authority())
        polkit_details_insert(details.get(), REASON_DETAIL, reason.c_str());
    else
        note = ReasonNote::open(reason);
    polkit_authority_check_authorization(wait.authority.get(), subject.get(), action_id.c_str(), details.get(),
                                         POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, cancellable,
                                         check_done, &wait);
    call.run_until(wait.done);
    if (note) ReasonNote::close_later(note);
    LocalAuthReply reply = reply_of(wait);
    // The authority goes while the context its calls ran on is still this thread's.
    wait.result.reset();
    wait.authority.reset();
    return reply;
}

class PolkitLocalAuthentication final : public LocalAuthentication {
public:
    explicit PolkitLocalAuthentication(std::string action_id) : m_action_id(std::move(action_id)) {}

    Result<LocalAuthMethod> method() override { return find_method(); }

    std::unique_ptr<LocalAuthPrompt> evaluate(const std::string& reason, ReplyHandler reply) override
    {
        auto prompt = std::make_unique<PolkitPrompt>();
        // The check's thread holds the cancellable for as long as it runs; the prompt may go first.
        auto cancellable =
            std::make_shared<GLibRef<GCancellable>>(GLibRef<GCancellable>::retain(prompt->cancellable()));
        auto shared_reply = std::make_shared<ReplyHandler>(std::move(reply));
        Status started =
            spawn_detached_thread("polkit-check", [action_id = m_action_id, reason, cancellable, shared_reply] {
                LocalAuthReply outcome = run_check(action_id, reason, cancellable->get());
                (*shared_reply)(outcome);
            });
        if (!started) (*shared_reply)(LocalAuthReply::Failed);
        return prompt;
    }

private:
    std::string m_action_id;
};

} // namespace

std::shared_ptr<LocalAuthentication> make_polkit_local_authentication(std::string action_id)
{
    return std::make_shared<PolkitLocalAuthentication>(std::move(action_id));
}

} // namespace tovan

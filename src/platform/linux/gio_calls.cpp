/*
 * Makes GIO's asynchronous calls blocking but bounded. `BoundedGioCall` pushes a private main
 * context as the thread's default, so completions are dispatched only while `run_until` iterates
 * it. A timeout source on that context cancels the call's cancellable. `connect_bus_or_failure`
 * starts `g_bus_get` under such a call and waits for `bus_ready` to set a flag. It then sorts a
 * failure into "nothing listens" or anything else, and `connect_bus` keeps only the text.
 */
#include "platform/linux/gio_calls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tovan {
namespace {

// Runs on the call's own context when the limit passes; returning G_SOURCE_REMOVE makes it fire
// once.
gboolean cancel_on_deadline(gpointer cancellable)
{
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

// A session bus socket in the runtime folder counts only when it is a socket of this user's.
bool runtime_folder_bus_is_ours()
{
    // `lstat` keeps a symlink named "bus" from counting, and the socket's owner must be this user.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
    std::string socket = (std::filesystem::path(runtime_dir) / "bus").string();
    struct stat info {};
    return ::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

bool session_bus_configured()
{
    // Any non-empty address counts, without checking that something listens there.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return (address != nullptr && *address != '\0') || runtime_folder_bus_is_ours();
}

// Filled in by `bus_ready`. It lives in `connect_bus_or_failure` and outlives the
// `BoundedGioCall`, so a completion drained by the destructor still writes into live memory.
struct BusWait {
    bool done = false;
    GLibRef<GDBusConnection> connection;
    GError* error = nullptr;
};

// `g_bus_get_finish` gives null and sets `error` on failure, cancellation by the deadline
// included.
void bus_ready(GObject*, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<BusWait*>(data);
    wait->connection = GLibRef<GDBusConnection>::adopt(g_bus_get_finish(result, &wait->error));
    wait->done = true;
}

} // namespace

// While pushed, asynchronous calls started on this thread complete on `m_context`. A limit of 0
// becomes a 1 ms timeout through the `max`.
BoundedGioCall::BoundedGioCall(std::optional<std::chrono::milliseconds> limit)
    : m_context(GLibRef<GMainContext>::adopt(g_main_context_new())),
      m_cancellable(GLibRef<GCancellable>::adopt(g_cancellable_new()))
{
    g_main_context_push_thread_default(m_context.get());
    if (limit) {
        m_timer =
            GLibRef<GSource>::adopt(g_timeout_source_new(static_cast<guint>(std::max<long long>(limit->count(), 1))));
        // The source holds a reference of its own, which it gives back when it is destroyed.
        g_source_set_callback(m_timer.get(), cancel_on_deadline, g_object_ref(m_cancellable.get()), g_object_unref);
        g_source_attach(m_timer.get(), m_context.get());
    }
}

// Destroying the timer first means it cannot cancel anything during the drain. The pop must match
// the constructor's push on the same thread.
BoundedGioCall::~BoundedGioCall()
{
    if (m_timer) g_source_destroy(m_timer.get());
    // Completions already queued on the context run now, while their data still exists.
    while (g_main_context_iteration(m_context.get(), FALSE)) {}
    g_main_context_pop_thread_default(m_context.get());
}

// Blocks between events. `done` must be set by a callback dispatched on this context, or this
// never returns.
void BoundedGioCall::run_until(const bool& done)
{
    while (!done) g_main_context_iteration(m_context.get(), TRUE);
}

Result<GLibRef<GDBusConnection>> connect_bus(BusKind kind, std::chrono::milliseconds limit)
{
    Result<GLibRef<GDBusConnection>, BusFailure> bus = connect_bus_or_failure(kind, limit);
    if (!bus) return fail(bus.error().text);
    return std::move(bus).value();
}

Result<GLibRef<GDBusConnection>, BusFailure> connect_bus_or_failure(BusKind kind, std::chrono::milliseconds limit)
{
    // Returns early, so that GIO is not asked to start a session bus. This counts as nothing
    // listening.
    if (kind == BusKind::Session && !session_bus_configured()) return BusFailure{"there is no session bus", true};
    BusWait wait;
    {
        // The inner scope ends the call, draining its context, before `wait` is read.
        BoundedGioCall call(limit);
        g_bus_get(kind == BusKind::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, call.cancellable(), bus_ready,
                  &wait);
        call.run_until(wait.done);
    }
    if (!wait.connection) {
        // Only a missing socket or a refused connection count as nothing listening; a cancellation
        // by the deadline does not.
        bool nothing_listens = g_error_matches(wait.error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                               g_error_matches(wait.error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
        return BusFailure{take_error_text(wait.error), nothing_listens};
    }
    return std::move(wait.connection);
}

// Takes ownership of `error`. A null error, or one without a message, gives "unknown error".
std::string take_error_text(GError* error)
{
    if (error == nullptr) return "unknown error";
    std::string text = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

} // namespace tovan

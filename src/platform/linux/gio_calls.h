#pragma once

// GIO's asynchronous calls, made from a thread that may block and bounded as a whole: each runs
// on a main context of the calling thread's own, and a deadline cancels it. Linux backend only.

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/linux/glib_ref.h"
#include "base/result.h"

namespace tovan {

// A main context pushed as the calling thread's default for the life of the object, with a
// cancellable that is cancelled when `limit` has passed (or by `cancel`, from any thread).
// Move-less; use on one thread.
class BoundedGioCall {
public:
    explicit BoundedGioCall(std::optional<std::chrono::milliseconds> limit);
    ~BoundedGioCall();
    BoundedGioCall(const BoundedGioCall&) = delete;
    BoundedGioCall& operator=(const BoundedGioCall&) = delete;

    GCancellable* cancellable() const { return m_cancellable.get(); }
    // Runs the context until `done` holds; a cancelled call still completes, so this ends
    // within the limit when there is one.
    void run_until(const bool& done);

private:
    GLibRef<GMainContext> m_context;
    GLibRef<GCancellable> m_cancellable;
    GLibRef<GSource> m_timer;
};

enum class BusKind { System, Session };

// A connection to the bus, made within `limit`. The session bus is used only when its address
// is given or the runtime folder holds a socket of this user's, so that GIO never starts one.
Result<GLibRef<GDBusConnection>> connect_bus(BusKind kind, std::chrono::milliseconds limit);

// Why a connection was not made: the error's text, and whether nothing listens at the bus's
// address (no socket there, or one that refuses), which is how a missing bus shows. A time-out
// or any other failure is not that.
struct BusFailure {
    std::string text;
    bool nothing_listens = false;
};
Result<GLibRef<GDBusConnection>, BusFailure> connect_bus_or_failure(BusKind kind, std::chrono::milliseconds limit);

// The text of a GError, which is then freed.
std::string take_error_text(GError* error);

} // namespace tovan

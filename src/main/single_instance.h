#pragma once

// One running shell per user and Studio port. A later start connects to the running instance's
// Unix-domain socket, sends "show\n", waits for "ok\n" and ends; the running instance queues
// one request for each start that reached it. The socket lives in a folder only the user can
// write to, and each side checks that the other runs as the same user.
//
// Everything here may run on any thread. The listener runs on a detached thread of its own for
// the life of the process; nothing here logs: a start that can neither hand over nor listen
// simply runs on its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/host_context.h"
#include "base/result.h"

namespace tovan {

// The folder for the socket and the desktop-action file: TMPDIR, else XDG_RUNTIME_DIR (a folder
// only the user can enter), else the shared "/tmp". A variable counts only when it is valid UTF-8
// and names an existing folder by its absolute path.
std::filesystem::path temporary_folder(const HostContext& host);

// The folder for the instance socket and the desktop-action file: `temporary` itself when only
// this user can write to it (XDG_RUNTIME_DIR is such a folder), otherwise a folder of the
// user's own inside it, "<identifier>-<uid>", made with mode 0700 when missing. In a shared
// folder such as /tmp anyone could otherwise plant the socket or the action file. Fails, with a
// sentence naming the folder and what is wrong, when that folder is not the user's alone.
Result<std::filesystem::path> instance_folder(const std::filesystem::path& temporary, std::string_view identifier);

// USER, else LOGNAME, else empty; of it only ASCII letters, digits, "_" and "-" are kept, at
// most the first 32 of them.
std::string clean_user_name(const HostContext& host);

// "<folder>/<identifier>.<user>.<port>.sock", or "<folder>/<identifier>.<port>.sock" for an
// empty user name.
std::filesystem::path instance_socket_path(const std::filesystem::path& folder, std::string_view identifier,
                                           std::string_view user, std::uint16_t port);

enum class InstanceSignal : std::uint8_t {
    HandedOver = 0,     // a running instance answered "ok"
    NobodyListens = 1,  // no socket, no listener, or a path too long for a socket address
    ExchangeFailed = 2, // something accepted the connection but the exchange did not complete
};

// Sends "show\n" and waits for "ok\n", with 3-second send and receive time-outs. A listener
// that runs as another user is sent nothing and counts as a failed exchange.
InstanceSignal signal_running_instance(const std::filesystem::path& socket_path);

// One later start that reached this instance. It carries nothing: the start's action, if any,
// is in the desktop-action file.
struct InstanceRequest {};
using InstanceRequests = Channel<InstanceRequest>;

struct InstanceListen {
    // The channel the listener sends into, when listening started.
    std::optional<InstanceRequests> requests;
    // The system's error number otherwise.
    int error_number = 0;

    bool address_in_use() const;
};

// Binds and listens on the path, then serves it on a detached thread: a connection from
// another user is closed unread; the others get 1-second time-outs, and exactly "show\n" as
// their first five bytes is answered "ok\n" and queued as one request. The socket file is
// never removed by the listener. The listener ends only when the channel is closed (at its next
// connection); the program never closes it.
InstanceListen listen_for_instances(const std::filesystem::path& socket_path);

struct InstanceClaim {
    // A running instance took over: this start ends.
    bool handed_over = false;
    // This start listens; none when it could neither hand over nor listen.
    std::optional<InstanceRequests> requests;
};

// The start-up hand-over: signal a running instance; otherwise listen, replacing a socket file
// that nobody serves (after a second signal 200 ms later, measured on `clock`). Concurrent
// starts take a lock file beside the socket for the whole exchange, so that two of them never
// both find the socket stale and one removes the other's fresh socket.
InstanceClaim claim_single_instance(const std::filesystem::path& socket_path, Clock& clock);

} // namespace tovan

/*
 * Keeps one instance per socket path. A later start connects to a Unix socket, sends a show
 * request, and treats an "ok" answer as a hand-over. Otherwise the start binds and listens itself,
 * and a detached thread turns each well-formed request from the same user into an InstanceRequest.
 * claim_single_instance puts concurrent starts in order through a flock on a ".lock" file beside
 * the socket. It also removes a socket whose exchange failed, and retries once after a short pause
 * when the address is taken but nobody answers. The socket path is built from the temporary
 * folder, a per-user private folder, a filtered user name and the Studio port.
 */
#include "main/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/file.h"
#include "base/thread.h"
#include "base/text.h"
#include "base/fatal.h"

namespace tovan {

namespace {

// The server reads exactly this many bytes and compares them, so a request must match byte for
// byte, newline included.
constexpr std::string_view show_request = "show\n";
constexpr std::string_view ok_answer = "ok\n";
constexpr std::chrono::seconds client_time_out{3};
// The serving thread handles one connection at a time, so a stalled client holds it for at most
// this long per read or send.
constexpr std::chrono::seconds server_time_out{1};
constexpr std::chrono::milliseconds stale_socket_retry{200};
// Keeps the name short so that the socket path stays under the sun_path limit checked in
// socket_address.
constexpr std::size_t max_user_name_length = 32;
// A failing accept (out of descriptors, say) is retried after this pause rather than at once,
// so that a lasting failure does not spin.
constexpr std::chrono::milliseconds accept_retry_pause{20};
// How long a start waits for another start's hand-over before going on without the lock.
constexpr std::chrono::seconds start_lock_patience{10};
// Within the ten-second patience this polls up to about 2000 times.
constexpr std::chrono::milliseconds start_lock_poll{5};

std::optional<std::string> utf8_variable(const HostContext& host, const char* name)
{
    auto value = host.variable(name);
    // A value that is not valid UTF-8 is treated as unset.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The length must stay below sun_path's size so that the terminating NUL, copied with the
    // text, still fits.
    if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_time_outs(int fd, std::chrono::seconds time_out)
{
    timeval value{};
    // Only whole seconds are set; tv_usec stays zero, and the setsockopt results are ignored.
    value.tv_sec = static_cast<time_t>(time_out.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE; partial sends
        // continue from where they stopped.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads exactly `count` bytes; false on an error, a time-out or an early end.
bool receive_exactly(int fd, char* buffer, std::size_t count)
{
    std::size_t held = 0;
    while (held < count) {
        ssize_t got = ::recv(fd, buffer + held, count - held, 0);
        if (got < 0 && errno == EINTR) continue;
        // A zero return means the peer closed early; a time-out comes back as a negative return
        // with a non-EINTR errno.
        if (got <= 0) return false;
        held += static_cast<std::size_t>(got);
    }
    return true;
}

// The credentials are those the peer had when it connected or started listening.
bool peer_is_this_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // The call fails when the returned size differs from ucred's.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
    return peer.uid == ::geteuid();
}

void serve_one(int connection, InstanceRequests& requests)
{
    // Another user's connection is dropped unanswered, so that user's client ends in a time-out or
    // an early end.
    if (!peer_is_this_user(connection)) return;
    set_time_outs(connection, server_time_out);
    char received[show_request.size()];
    if (!receive_exactly(connection, received, sizeof received)) return;
    if (std::string_view(received, sizeof received) != show_request) return;
    // The answer's send result is ignored; the request is queued either way.
    send_all(connection, ok_answer);
    requests.send(InstanceRequest{});
}

void serve_instance_socket(Fd listener, InstanceRequests requests)
{
    // The closed state is checked again after accept, since accept can block for a long time.
    while (!requests.closed()) {
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // EINTR retries at once; any other failure waits first.
            if (errno != EINTR) std::this_thread::sleep_for(accept_retry_pause);
            continue;
        }
        if (requests.closed()) break;
        serve_one(connection.get(), requests);
    }
}

// Held by a start from its first signal until it listens (or gives up).
Fd take_start_lock(const std::filesystem::path& socket_path)
{
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    // O_NOFOLLOW refuses a lock path that is a symbolic link. An empty Fd lets the start go on
    // without the lock.
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd) return fd;
    auto give_up_at = std::chrono::steady_clock::now() + start_lock_patience;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Other errors, or running out of patience, give an empty Fd.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up_at) return Fd();
        std::this_thread::sleep_for(start_lock_poll);
    }
    return fd;
}

} // namespace

std::filesystem::path temporary_folder(const HostContext& host)
{
    // An empty or relative value would put the socket into the current folder, so that starts
    // from two folders never meet; a missing folder cannot hold it.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        // TMPDIR is tried before XDG_RUNTIME_DIR, and the first absolute folder wins.
        if (auto value = utf8_variable(host, name); value && path_is_absolute_folder(*value)) return *value;
    }
    return "/tmp";
}

Result<std::filesystem::path> instance_folder(const std::filesystem::path& temporary, std::string_view identifier)
{
    if (path_is_private_folder(temporary)) return temporary;
    // For example, identifier "app" and effective uid 1000 under /tmp give "/tmp/app-1000".
    auto own = temporary / (std::string(identifier) + "-" + std::to_string(::geteuid()));
    if (auto made = make_private_folder(own); !made) return fail(made.error());
    return own;
}

std::string clean_user_name(const HostContext& host)
{
    auto name = utf8_variable(host, "USER");
    if (!name) name = utf8_variable(host, "LOGNAME");
    std::string cleaned;
    if (!name) return cleaned;
    for (char c : *name) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // Disallowed characters are dropped, not replaced: "j.doe@x" becomes "jdoex".
        if (!allowed) continue;
        cleaned.push_back(c);
        if (cleaned.size() == max_user_name_length) break;
    }
    return cleaned;
}

std::filesystem::path instance_socket_path(const std::filesystem::path& folder, std::string_view identifier,
                                           std::string_view user, std::uint16_t port)
{
    std::string name(identifier);
    // An empty user leaves the segment out: "app.8080.sock" instead of "app.jdoe.8080.sock".
    if (!user.empty()) name += "." + std::string(user);
    name += "." + std::to_string(port) + ".sock";
    return folder / name;
}

InstanceSignal signal_running_instance(const std::filesystem::path& socket_path)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Failing to make the socket or the address counts as nobody listening, so the caller tries to
    // listen itself.
    if (!fd) return InstanceSignal::NobodyListens;
    auto address = socket_address(socket_path);
    if (!address) return InstanceSignal::NobodyListens;
    int connected;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return InstanceSignal::NobodyListens;
    // A socket served by another user counts as a failed exchange, which makes the claim unlink
    // it.
    if (!peer_is_this_user(fd.get())) return InstanceSignal::ExchangeFailed;
    set_time_outs(fd.get(), client_time_out);
    if (!send_all(fd.get(), show_request)) return InstanceSignal::ExchangeFailed;
    char answer[ok_answer.size()];
    if (!receive_exactly(fd.get(), answer, sizeof answer)) return InstanceSignal::ExchangeFailed;
    if (std::string_view(answer, sizeof answer) != ok_answer) return InstanceSignal::ExchangeFailed;
    return InstanceSignal::HandedOver;
}

bool InstanceListen::address_in_use() const { return !requests && error_number == EADDRINUSE; }

InstanceListen listen_for_instances(const std::filesystem::path& socket_path)
{
    InstanceListen outcome;
    auto address = socket_address(socket_path);
    if (!address) {
        // An overlong path is reported as ENAMETOOLONG without touching the filesystem.
        outcome.error_number = ENAMETOOLONG;
        return outcome;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        outcome.error_number = errno;
        return outcome;
    }
    InstanceRequests requests;
    auto started =
        spawn_detached_thread("instance-socket", [listener = std::make_shared<Fd>(std::move(fd)), requests]() mutable {
            serve_instance_socket(std::move(*listener), requests);
        });
    // Failing to start the serving thread ends the process.
    if (!started) fatal_error(started.error());
    outcome.requests = std::move(requests);
    return outcome;
}

InstanceClaim claim_single_instance(const std::filesystem::path& socket_path, Clock& clock)
{
    Fd start_lock = take_start_lock(socket_path);

    InstanceSignal first = signal_running_instance(socket_path);
    // Another instance took the request, so this one claims nothing and gets no request channel.
    if (first == InstanceSignal::HandedOver) return InstanceClaim{true, std::nullopt};
    // A socket whose peer failed the exchange is removed so that the bind below can take its
    // place.
    if (first == InstanceSignal::ExchangeFailed) ::unlink(socket_path.c_str());

    InstanceListen listened = listen_for_instances(socket_path);
    // Returns on success, or on any error other than address-in-use; in the error case no requests
    // are carried.
    if (listened.requests || !listened.address_in_use()) return InstanceClaim{false, std::move(listened.requests)};

    // A socket file that nobody serves: an instance that ended left it behind, or one that is
    // still starting up has bound it and is about to listen.
    clock.sleep_for(stale_socket_retry);
    // Gives an instance that was still starting up one more chance to answer.
    if (signal_running_instance(socket_path) == InstanceSignal::HandedOver) return InstanceClaim{true, std::nullopt};
    ::unlink(socket_path.c_str());
    // If this second listen fails too, the claim carries no requests.
    listened = listen_for_instances(socket_path);
    return InstanceClaim{false, std::move(listened.requests)};
}

} // namespace tovan

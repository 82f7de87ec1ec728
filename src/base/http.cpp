#include "base/http.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tovan {

namespace {

using std::chrono::milliseconds;

std::string loopback_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The milliseconds left until the deadline, rounded up, for poll; 0 once it has passed.
int poll_milliseconds_until(Instant deadline)
{
    // Rounding up turns a deadline 1.2 ms away into a 2 ms poll rather than a 1 ms one that wakes
    // early. A passed deadline gives a negative count, clamped to 0, and poll takes an int, hence
    // the upper bound.
    auto remaining = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(remaining.count(), 0, INT_MAX));
}

enum class Readiness { Ready, DeadlinePassed, Failed };

// Waits until the socket is ready for `events` or the deadline passes, and at most `per_call`
// when given. Interrupted waits go on with what is left of the time. Once the deadline has
// passed the answer is DeadlinePassed even when the socket is ready, so that a server sending
// without pause cannot stretch the exchange.
Readiness wait_for_socket(int socket, short events, Instant deadline,
                          std::optional<milliseconds> per_call = std::nullopt)
{
    // The per-call time-out can only bring the deadline closer. A per_call of 0 becomes 1 ms so
    // that the first check does not read it as already passed.
    if (per_call)
        deadline = std::min(deadline, std::chrono::steady_clock::now() + std::max(*per_call, milliseconds{1}));
    for (;;) {
        int timeout = poll_milliseconds_until(deadline);
        if (timeout == 0) return Readiness::DeadlinePassed;
        pollfd watched{socket, events, 0};
        int ready = ::poll(&watched, 1, timeout);
        if (ready > 0) return Readiness::Ready;
        if (ready == 0) return Readiness::DeadlinePassed;
        // EINTR loops back and recomputes the time left; any other poll error ends the wait.
        if (errno != EINTR) return Readiness::Failed;
    }
}

// Used after a non-blocking connect is under way: the socket turns writable when the attempt ends,
// whether it succeeded or not.
Status wait_until_connected(int socket, milliseconds timeout, const std::string& where)
{
    switch (wait_for_socket(socket, POLLOUT, std::chrono::steady_clock::now() + timeout)) {
    case Readiness::Ready:
        break;
    case Readiness::DeadlinePassed:
        return fail("connecting to " + where + " timed out after " + std::to_string(timeout.count()) + " ms");
    case Readiness::Failed:
        return fail("could not connect to " + where + ": " + os_error_text(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable is not success. SO_ERROR holds the connect's outcome, such as ECONNREFUSED
    // when nothing listens, and getsockopt's own errno is reported if it fails.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail("could not connect to " + where + ": " + os_error_text(error));
    return {};
}

Status set_timeout(int socket, int option, milliseconds timeout, const char* which)
{
    // A zero timeval means "wait for ever", so the shortest time-out is one millisecond.
    auto bounded = std::max(timeout, milliseconds{1});
    timeval value{};
    // 2500 ms gives 2 s and 500000 µs; 0 ms, raised to 1, gives 0 s and 1000 µs.
    value.tv_sec = static_cast<time_t>(bounded.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((bounded.count() % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) != 0)
        return fail(std::string("could not set the ") + which + " time-out: " + os_error_text(errno));
    return {};
}

// A send or recv cut short by SO_SNDTIMEO or SO_RCVTIMEO fails with EAGAIN or EWOULDBLOCK.
bool is_timeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// How many bytes the next read may ask for; 0 when the cap has been reached.
std::size_t next_request_size(const ReadLimits& limits, std::size_t held)
{
    // A chunk size of 0 is read as 1. A zero-length recv returns 0, which read_to_end would take
    // for the end of the stream.
    std::size_t chunk = std::max<std::size_t>(limits.chunk_size, 1);
    // Exact trims the last request to the cap: cap 10000, chunk 4096 and 8192 held asks for 1808,
    // and 10000 held asks for 0.
    if (limits.rule == CapRule::Exact) return held >= limits.cap ? 0 : std::min(chunk, limits.cap - held);
    // A read is still allowed at exactly the cap: with cap 65536 and 65536 held, another 4096 may
    // come, and reading stops only once the cap is exceeded.
    return held > limits.cap ? 0 : chunk;
}

Result<std::string> request_head(std::string_view method, std::string_view target, std::uint16_t port)
{
    // The target goes into the request line as it stands, so anything that could end the line
    // or the word early is refused.
    bool printable = std::all_of(target.begin(), target.end(), [](char c) {
        // Only bytes 0x21 to 0x7E pass, so space, CR, LF, DEL and every byte of non-ASCII UTF-8
        // are refused, e.g. "/a b".
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (target.empty() || target.front() != '/' || !printable)
        return fail("invalid request target: it must begin with \"/\" and hold only printable "
                    "ASCII characters without spaces");
    std::string head;
    head.append(method).append(" ").append(target).append(" HTTP/1.0\r\n");
    head.append("Host: ").append(loopback_address(port)).append("\r\n");
    return head;
}

// The length of the white space (or, with `want_space` false, of the word) starting at `at`.
std::size_t run_length(std::string_view text, std::size_t at, bool want_space)
{
    // decode_utf8_at moves `next` past one character, and `end` advances only once that character
    // matches the wanted kind, so the run covers whole characters.
    std::size_t end = at;
    while (end < text.size()) {
        std::size_t next = end;
        if (is_white_space(decode_utf8_at(text, next)) != want_space) break;
        end = next;
    }
    return end - at;
}

std::string_view second_word(std::string_view line)
{
    // Skips leading white space, the first word and the white space after it. "HTTP/1.1 200 OK"
    // gives "200"; a line of one word gives an empty view.
    std::size_t at = run_length(line, 0, true);
    at += run_length(line, at, false);
    at += run_length(line, at, true);
    return line.substr(at, run_length(line, at, false));
}

} // namespace

// LoopbackConnection ------------------------------------------------------------------------

Result<LoopbackConnection> LoopbackConnection::connect(std::uint16_t port, milliseconds timeout)
{
    std::string where = loopback_address(port);
    // Non-blocking only for the connect, so its wait can be bounded. Close-on-exec keeps the
    // socket out of child processes.
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return fail("could not make a socket: " + os_error_text(errno));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on by itself, so EINTR is waited out like EINPROGRESS. Other
        // errors, such as ECONNREFUSED, fail at once.
        if (errno != EINPROGRESS && errno != EINTR)
            return fail("could not connect to " + where + ": " + os_error_text(errno));
        if (auto connected = wait_until_connected(socket.get(), timeout, where); !connected)
            return fail(connected.error());
    }
    // From here on the socket blocks, bounded by the read and write time-outs.
    int flags = ::fcntl(socket.get(), F_GETFL);
    // Once blocking, send and recv obey the socket time-outs instead of failing at once with
    // EAGAIN.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail("could not set up the connection to " + where + ": " + os_error_text(errno));
    return LoopbackConnection(std::move(socket));
}

Status LoopbackConnection::set_read_timeout(milliseconds timeout)
{
    auto set = set_timeout(m_socket.get(), SO_RCVTIMEO, timeout, "read");
    // Stored only when the socket accepted it, so poll's per-call bound always matches the
    // socket's.
    if (set) m_read_timeout = timeout;
    return set;
}

Status LoopbackConnection::set_write_timeout(milliseconds timeout)
{
    auto set = set_timeout(m_socket.get(), SO_SNDTIMEO, timeout, "write");
    if (set) m_write_timeout = timeout;
    return set;
}

Status LoopbackConnection::write_all(std::string_view bytes, Instant deadline)
{
    constexpr const char* timed_out = "writing the request timed out";
    while (!bytes.empty()) {
        // Waiting first keeps a send from starting after the deadline.
        switch (wait_for_socket(m_socket.get(), POLLOUT, deadline, m_write_timeout)) {
        case Readiness::Ready:
            break;
        case Readiness::DeadlinePassed:
            return fail(timed_out);
        case Readiness::Failed:
            return fail("could not write the request: " + os_error_text(errno));
        }
        // MSG_NOSIGNAL: a server that went away must give an error, not a SIGPIPE.
        ssize_t sent = ::send(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (is_timeout(errno)) return fail(timed_out);
            return fail("could not write the request: " + os_error_text(errno));
        }
        // send may take fewer bytes than offered; the rest goes out on the next round.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

ReadResult LoopbackConnection::read_to_end(const ReadLimits& limits, Instant deadline)
{
    ReadResult result;
    auto end_reading = [&](ReadEnd end, std::string error) {
        result.end = end;
        result.error = std::move(error);
        return std::move(result);
    };
    for (;;) {
        std::size_t wanted = next_request_size(limits, result.bytes.size());
        if (wanted == 0) return end_reading(ReadEnd::CapReached, {});
        // The socket's read time-out bounds one call only; the deadline bounds the whole reply.
        switch (wait_for_socket(m_socket.get(), POLLIN, deadline, m_read_timeout)) {
        case Readiness::Ready:
            break;
        case Readiness::DeadlinePassed:
            return end_reading(ReadEnd::TimedOut, "reading the reply timed out");
        case Readiness::Failed:
            return end_reading(ReadEnd::Failed, "could not read the reply: " + os_error_text(errno));
        }
        std::size_t held = result.bytes.size();
        // Grows the string so recv writes in place, then cuts it to what arrived. With 4096 asked
        // and 100 got, 100 are kept; on failure it returns to its old size.
        result.bytes.resize(held + wanted);
        ssize_t got = ::recv(m_socket.get(), result.bytes.data() + held, wanted, 0);
        // Saved at once, so the checks below see recv's own error.
        int error = errno;
        result.bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got > 0) continue;
        // 0 means the server closed its end, the normal end of an HTTP/1.0 reply.
        if (got == 0) return end_reading(ReadEnd::EndOfStream, {});
        if (error == EINTR) continue;
        if (is_timeout(error)) return end_reading(ReadEnd::TimedOut, "reading the reply timed out");
        return end_reading(ReadEnd::Failed, "could not read the reply: " + os_error_text(error));
    }
}

// Requests and replies ----------------------------------------------------------------------

Result<std::string> http_get_request(std::string_view target, std::uint16_t port)
{
    auto head = request_head("GET", target, port);
    if (!head) return head;
    return std::move(*head) + "Accept: application/json\r\n\r\n";
}

Result<std::string> http_post_json_request(std::string_view target, std::uint16_t port, std::string_view body)
{
    auto head = request_head("POST", target, port);
    if (!head) return head;
    std::string request = std::move(*head);
    request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request.append(body);
    return request;
}

LoopbackReply exchange_loopback(const LoopbackRequest& request)
{
    LoopbackReply reply;
    auto connection = LoopbackConnection::connect(request.port, request.connect_timeout);
    if (!connection) {
        reply.error = HttpError{HttpStage::Connect, connection.error()};
        return reply;
    }
    Status ready = connection->set_read_timeout(request.read_timeout);
    // The chain stops at the first failure; a write time-out is set only when one is given.
    if (ready && request.write_timeout) ready = connection->set_write_timeout(*request.write_timeout);
    auto now = [] { return std::chrono::steady_clock::now(); };
    if (ready)
        ready = connection->write_all(request.request, now() + request.write_timeout.value_or(request.read_timeout));
    if (!ready) {
        reply.error = HttpError{HttpStage::Write, ready.error()};
        return reply;
    }
    // Counted from when the request has gone out, so time spent writing does not shorten the read.
    ReadResult read = connection->read_to_end(request.limits, now() + request.read_timeout);
    reply.bytes = std::move(read.bytes);
    // EndOfStream and CapReached carry no error; the bytes read are kept in every case.
    reply.capped = read.end == ReadEnd::CapReached;
    if (read.end == ReadEnd::TimedOut || read.end == ReadEnd::Failed)
        reply.error = HttpError{HttpStage::Read, std::move(read.error)};
    return reply;
}

std::string http_reply_text(std::string_view bytes) { return decode_utf8_lossy(bytes); }

std::string_view http_first_line(std::string_view reply)
{
    // With no LF, npos makes the whole reply the line.
    std::string_view line = reply.substr(0, reply.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool http_status_is_200(std::string_view reply, StatusProtocol protocol)
{
    std::string_view line = http_first_line(reply);
    if (protocol == StatusProtocol::Http1 && !line.starts_with("HTTP/1.")) return false;
    return second_word(line) == "200";
}

std::optional<HttpReplyParts> split_http_reply(std::string_view reply)
{
    constexpr std::string_view separator = "\r\n\r\n";
    std::size_t at = reply.find(separator);
    // A head that never ended, e.g. one cut by the cap, gives none. "HTTP/1.0 200 OK\r\n\r\n{}"
    // gives head "HTTP/1.0 200 OK" and body "{}", both views into `reply`.
    if (at == std::string_view::npos) return std::nullopt;
    return HttpReplyParts{reply.substr(0, at), reply.substr(at + separator.size())};
}

} // namespace tovan

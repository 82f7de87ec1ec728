#pragma once

// Loopback HTTP/1.0 client pieces: one request on a fresh TCP connection to 127.0.0.1, written
// whole, and the reply read until the server closes the connection, with a byte cap. Sockets
// are blocking; every connect, read and write is bounded by a time-out the caller chooses.
// Content-Length and chunked coding are not interpreted. All functions may be called from
// any thread; they block, so never call them from the main thread.
//
// Every write and read is bounded by a deadline for the whole request or reply, on top of the
// socket time-outs that bound each call: a server that sends one byte at a time cannot hold an
// exchange past its deadline.

#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

enum class CapRule {
    // Stop once more than `cap` bytes are held; the chunk that crossed the cap is kept, so at
    // most cap + chunk_size - 1 bytes are held.
    KeepCrossingChunk,
    // Never read more than `cap` bytes in all; what lies beyond is left unread.
    Exact,
};

struct ReadLimits {
    std::size_t chunk_size = 4096; // bytes asked for by one read call
    std::size_t cap = 64 * 1024;
    CapRule rule = CapRule::KeepCrossingChunk;
};

enum class ReadEnd {
    EndOfStream, // the server closed the connection
    CapReached,
    TimedOut, // one read call waited longer than the read time-out, or the deadline passed
    Failed,
};

struct ReadResult {
    std::string bytes; // everything read, also when reading ended in a failure
    ReadEnd end = ReadEnd::EndOfStream;
    std::string error; // for TimedOut and Failed
};

// A TCP connection to 127.0.0.1. Move-only; the socket is close-on-exec and closed on
// destruction.
class LoopbackConnection {
public:
    // Connects with a bounded wait. The error says whether the connection was refused or
    // timed out, with the system's error text.
    static Result<LoopbackConnection> connect(std::uint16_t port, std::chrono::milliseconds timeout);

    // Each read or write call waits at most this long (below 1 ms counts as 1 ms; without a
    // time-out set, a call may wait for ever).
    Status set_read_timeout(std::chrono::milliseconds timeout);
    Status set_write_timeout(std::chrono::milliseconds timeout);

    // Writes every byte, repeating short and interrupted writes; fails as timed out once the
    // deadline (of the steady clock) has passed.
    Status write_all(std::string_view bytes, Instant deadline);
    // Reads until the end of the stream, a failure, the cap or the deadline (of the steady
    // clock), which ends reading as TimedOut. Interrupted reads are repeated.
    ReadResult read_to_end(const ReadLimits& limits, Instant deadline);

    int native_handle() const { return m_socket.get(); }

private:
    explicit LoopbackConnection(Fd socket) : m_socket(std::move(socket)) {}
    Fd m_socket;
    // The per-call time-outs, also applied to the waits before each call.
    std::optional<std::chrono::milliseconds> m_read_timeout;
    std::optional<std::chrono::milliseconds> m_write_timeout;
};

// The request texts the shell sends. The target is a path with an optional query; it must
// begin with "/" and hold no white space or control characters.
// "GET <target> HTTP/1.0", "Host: 127.0.0.1:<port>", "Accept: application/json", empty line.
Result<std::string> http_get_request(std::string_view target, std::uint16_t port);
// "POST <target> HTTP/1.0", "Host: 127.0.0.1:<port>", "Content-Type: application/json",
// "Content-Length: <n>", empty line, body.
Result<std::string> http_post_json_request(std::string_view target, std::uint16_t port, std::string_view body);

struct LoopbackRequest {
    std::uint16_t port = 0;
    std::string request; // sent as it stands
    std::chrono::milliseconds connect_timeout{500};
    // Bounds each read call and the whole reply, counted from the end of the request.
    std::chrono::milliseconds read_timeout{5000};
    // Bounds each write call and the whole request. None sets no socket time-out for writes;
    // the request must then go out within the read time-out.
    std::optional<std::chrono::milliseconds> write_timeout;
    ReadLimits limits;
};

enum class HttpStage {
    Connect, // nothing listens, or the connection was not made in time
    Write,   // connected, but the request (or the time-outs before it) could not be set out
    Read,    // the request went out, but reading the reply failed or timed out
};

struct HttpError {
    HttpStage stage;
    std::string message;
};

struct LoopbackReply {
    std::string bytes;   // what was read, also when reading failed part-way
    bool capped = false; // reading stopped at the cap
    std::optional<HttpError> error;
};

// One exchange: connect, set the time-outs, write the request, read the reply. It ends within
// the connect, write and read time-outs together.
LoopbackReply exchange_loopback(const LoopbackRequest& request);

// Reply bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string http_reply_text(std::string_view bytes);

// The first line of a reply: up to the first LF, with one trailing CR removed.
std::string_view http_first_line(std::string_view reply);

enum class StatusProtocol {
    Http1, // the first line must begin with "HTTP/1."
    Any,   // the first word is not examined
};

// Whether the second white-space-separated word of the first line is exactly "200".
bool http_status_is_200(std::string_view reply, StatusProtocol protocol);

struct HttpReplyParts {
    std::string_view head; // before the first CR LF CR LF
    std::string_view body; // after it
};

// Splits at the first CR LF CR LF; none without one.
std::optional<HttpReplyParts> split_http_reply(std::string_view reply);

} // namespace tovan

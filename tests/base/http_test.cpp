/*
 * Tests the loopback HTTP client from base/http.h against LoopbackServer, a scripted server that
 * handles one connection on its own thread, and checks the request builders and reply parsers
 * directly. Each exchange test builds a ServerScript, starts the server, points a LoopbackRequest
 * from get_request at server.port(), calls exchange_loopback, and then compares the reply bytes,
 * the error stage and message, and the bytes the server read through received(). The server's stop
 * pipe is the state the test thread and the server thread share. finish() writes to it, and every
 * wait in the server polls it, so destruction and received() end the server without waiting out
 * its 20 s bound.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// A server on an ephemeral loopback port that serves one connection from a thread as its
// script says. Every wait it makes ends when the test is over or after a fixed bound.
struct ServerScript {
    // When false, the server sends its reply without reading, so the client's request stays unread
    // in the socket buffers.
    bool read_request = true;
    // Bytes sent after accepting. When empty, nothing is sent, and the connection closes at once
    // unless hold_open is set.
    std::string reply;
    bool hold_open = false; // keep the connection open, silent, until the test ends
    // Send the reply one byte at a time, this long apart (zero: all at once).
    std::chrono::milliseconds byte_interval{0};
};

// The constructor binds, listens and then starts serve() on m_thread. The listener and the pipe
// therefore exist before the thread reads them. Copying is deleted because the thread holds this.
class LoopbackServer {
public:
    explicit LoopbackServer(ServerScript script) : m_script(std::move(script))
    {
        // Binding and listening happen before the constructor returns, so the client can connect
        // right away. A backlog of one is enough for the single connection served.
        m_listener = bound_socket();
        if (::listen(m_listener.get(), 1) != 0) ADD_FAILURE() << "listen failed";
        auto stop = make_pipe();
        if (!stop)
            ADD_FAILURE() << stop.error();
        else
            m_stop = std::move(*stop);
        // The lambda captures this, so the server must stay in place while the thread runs. The
        // join in finish() keeps the thread from outliving it.
        m_thread = std::thread([this] { serve(); });
    }
    // Joins the thread, so it never reads members after they are destroyed.
    ~LoopbackServer() { finish(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The socket was bound to port zero, so the real port is read back from the kernel.
    std::uint16_t port() const { return port_of(m_listener); }

    // What the server read; ends the server first.
    std::string received()
    {
        // Joining first makes m_received complete, and the server thread can no longer append
        // while the string is returned.
        finish();
        return m_received;
    }

    // A socket bound to 127.0.0.1 on an ephemeral port, close-on-exec.
    static Fd bound_socket()
    {
        Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zero-initialising leaves sin_port at 0, which asks the kernel for a free ephemeral port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() is checked first, so bind never gets an invalid descriptor. Either
        // failure only records a gtest failure, and the socket is still returned.
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "could not bind a loopback socket";
        return socket;
    }

    static std::uint16_t port_of(const Fd& socket)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // getsockname fills the port in network byte order; ntohs turns it into host order for
        // callers.
        return ntohs(address.sin_port);
    }

private:
    // Upper bound in milliseconds on any single wait the server makes, so a client that never acts
    // cannot hang a test.
    static constexpr int bound_ms = 20'000;

    // A second call returns at once because a joined thread is not joinable. This lets both
    // received() and the destructor call finish().
    void finish()
    {
        if (!m_thread.joinable()) return;
        // One byte makes the pipe's read end readable. Nothing ever reads it, so every later poll
        // on the pipe also sees it. The `!` discards write's result, since the join follows either
        // way.
        if (m_stop.write_end) (void)!::write(m_stop.write_end.get(), "x", 1);
        m_thread.join();
    }

    // True when `fd` is readable; false when the test has ended or the bound has passed.
    bool wait_readable(int fd, int limit_ms = bound_ms)
    {
        // Watching the pipe alongside fd lets a stop request cut the wait short.
        pollfd watched[2] = {{fd, POLLIN, 0}, {m_stop.read_end.get(), POLLIN, 0}};
        int ready = ::poll(watched, 2, limit_ms);
        // A stop byte makes this false even when fd is also ready, and so do a timeout (0) and a
        // poll error (-1). POLLHUP or POLLERR on fd count as readable, so the following recv sees
        // the close.
        return ready > 0 && watched[1].revents == 0 && watched[0].revents != 0;
    }

    // Reads until the head and any declared body have arrived. wanted stays npos until the blank
    // line appears, then becomes the head length plus Content-Length. Example: a blank line found
    // at offset 60 with Content-Length: 7 gives wanted = 60 + 4 + 7 = 71.
    void read_request(int connection)
    {
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        while (m_received.size() < wanted && wait_readable(connection)) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            // Zero means the client closed and a negative value means an error. Either ends
            // reading with what has arrived so far.
            if (got <= 0) return;
            m_received.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = m_received.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = m_received.find("Content-Length: ");
            wanted = end + 4;
            // The header counts only when it lies before the blank line, so the same text in a
            // body is not taken as a length. The search is case-sensitive.
            if (length != std::string::npos && length < end) wanted += std::stoul(m_received.substr(length + 16));
        }
    }

    // Runs on m_thread. It waits for one client, optionally reads its request, and sends the
    // scripted reply whole or one byte at a time. It then returns, or waits for the stop when
    // hold_open is set. The connection Fd closes on return, which the client sees as the end of
    // the reply.
    void serve()
    {
        // If nobody connects before the stop or the bound, the server exits without accepting.
        if (!wait_readable(m_listener.get())) return;
        Fd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        if (m_script.read_request) read_request(connection.get());
        // rest shrinks as bytes go out, so a partial send resumes where it stopped.
        std::string_view rest = m_script.reply;
        bool trickle = m_script.byte_interval.count() > 0;
        // When trickling, the wait on the stop pipe serves as a sleep of byte_interval that a stop
        // can interrupt. The pipe is watched twice, so wait_readable returns false either way, and
        // stopping() is what separates a stop from an elapsed interval. The first byte goes out
        // without a wait.
        while (!rest.empty()) {
            // Between two bytes only the end of the test stops the trickle.
            if (trickle && rest.size() < m_script.reply.size() &&
                (wait_readable(m_stop.read_end.get(), static_cast<int>(m_script.byte_interval.count())) || stopping()))
                break;
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE, which would end the test process.
            ssize_t sent = ::send(connection.get(), rest.data(), trickle ? 1 : rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) break; // the client stopped reading and closed
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        // Keeps the connection open and silent, so the client sees no end of stream until the test
        // stops the server or bound_ms passes.
        if (m_script.hold_open) wait_readable(m_stop.read_end.get());
    }

    // A zero-timeout poll that is true once finish() has written the stop byte.
    bool stopping()
    {
        pollfd watched{m_stop.read_end.get(), POLLIN, 0};
        return ::poll(&watched, 1, 0) > 0;
    }

    ServerScript m_script;
    Fd m_listener;
    Pipe m_stop;
    // Written only by the server thread. The test reads it only after finish() has joined that
    // thread.
    std::string m_received;
    std::thread m_thread;
};

// Defaults generous enough for any passing exchange. Tests shorten one time-out at a time, so a
// failure points at one stage. value_or leaves an empty request if the builder refuses the target.
LoopbackRequest get_request(std::uint16_t port)
{
    LoopbackRequest request;
    request.port = port;
    request.request = http_get_request("/api/identity?nonce=00ff", port).value_or("");
    request.connect_timeout = 2s;
    request.read_timeout = 5s;
    request.write_timeout = 2s;
    return request;
}

// The server reads the whole request, replies and closes, so the client's read ends at end of
// stream with every reply byte and capped false.
TEST(LoopbackExchange, SendsTheRequestAndReadsTheWholeReply)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"proof\":\"ab\"}";
    LoopbackServer server({.reply = reply});
    LoopbackRequest request = get_request(server.port());
    LoopbackReply answer = exchange_loopback(request);
    // gtest evaluates the text after << only when the expectation fails, that is when error is
    // set, so the dereference never touches an empty optional.
    EXPECT_FALSE(answer.error) << answer.error->message;
    EXPECT_FALSE(answer.capped);
    EXPECT_EQ(answer.bytes, reply);
    EXPECT_EQ(server.received(), request.request);
}

TEST(LoopbackExchange, PostsABody)
{
    LoopbackServer server({.reply = "HTTP/1.0 200 OK\r\n\r\n{}"});
    LoopbackRequest request = get_request(server.port());
    // The server stops reading at the Content-Length the builder wrote, so comparing received()
    // with *post also checks that length against the multi-byte body.
    auto post = http_post_json_request("/api/desktop-confirm/hello", server.port(), "{\"a\":\"\xc3\xa9\"}");
    ASSERT_TRUE(post) << post.error();
    request.request = *post;
    LoopbackReply answer = exchange_loopback(request);
    EXPECT_FALSE(answer.error) << answer.error->message;
    EXPECT_EQ(answer.bytes, "HTTP/1.0 200 OK\r\n\r\n{}");
    EXPECT_EQ(server.received(), *post);
}

TEST(LoopbackExchange, NothingListeningIsAConnectFailure)
{
    // Bound but not listening: the port stays ours, and connecting to it is refused.
    Fd occupied = LoopbackServer::bound_socket();
    std::uint16_t port = LoopbackServer::port_of(occupied);
    LoopbackReply answer = exchange_loopback(get_request(port));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->stage, HttpStage::Connect);
    EXPECT_EQ(answer.error->message,
              "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
    // Nothing was exchanged, so no bytes are kept alongside the error.
    EXPECT_TRUE(answer.bytes.empty());
}

TEST(LoopbackExchange, ConnectGivesUpAfterItsTimeOut)
{
    // A listener that never accepts, with its one-place queue taken, ignores further attempts.
    Fd listener = LoopbackServer::bound_socket();
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::uint16_t port = LoopbackServer::port_of(listener);
    // This connection fills the queue. It stays open in queued until the test ends, so the next
    // attempt can never be taken in.
    auto queued = LoopbackConnection::connect(port, 2s);
    ASSERT_TRUE(queued) << queued.error();

    LoopbackRequest request = get_request(port);
    // Shorter than the 2 s default, so the test ends quickly; the message reports this configured
    // value.
    request.connect_timeout = 100ms;
    LoopbackReply answer = exchange_loopback(request);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->stage, HttpStage::Connect);
    EXPECT_EQ(answer.error->message, "connecting to 127.0.0.1:" + std::to_string(port) + " timed out after 100 ms");
}

TEST(LoopbackExchange, SilentServerIsAReadTimeOutNotAConnectFailure)
{
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {{"nothing", ""}, {"a partial reply", "HTTP/1.0 200 OK\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server holds the connection open after sending, so only the 100 ms read time-out can
        // end the read. The connect succeeded, hence the Read stage.
        LoopbackServer server({.reply = c.sent, .hold_open = true});
        LoopbackRequest request = get_request(server.port());
        request.read_timeout = 100ms;
        LoopbackReply answer = exchange_loopback(request);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->stage, HttpStage::Read);
        EXPECT_EQ(answer.error->message, "reading the reply timed out");
        EXPECT_EQ(answer.bytes, c.sent); // kept for callers that use what arrived
    }
}

TEST(LoopbackExchange, ServerThatClosesWithoutAWordGivesAnEmptyReply)
{
    // An empty script still reads the request, then sends nothing and closes. A clean end of
    // stream with no bytes is not an error.
    LoopbackServer server({});
    LoopbackReply answer = exchange_loopback(get_request(server.port()));
    EXPECT_FALSE(answer.error) << answer.error->message;
    EXPECT_TRUE(answer.bytes.empty());
}

TEST(LoopbackExchange, ServerThatClosesAtOnceStillCountsAsConnected)
{
    // The server closes without reading the request. Unread data in its socket can make the close
    // arrive as a reset rather than a clean end.
    LoopbackServer server({.read_request = false, .reply = {}, .hold_open = false});
    LoopbackReply answer = exchange_loopback(get_request(server.port()));
    // Depending on timing the close shows as the end of the stream or as a reset.
    if (answer.error) {
        // Either outcome is allowed, but the connection was made, so an error here must come from
        // a later stage.
        EXPECT_NE(answer.error->stage, HttpStage::Connect) << answer.error->message;
    }
    EXPECT_TRUE(answer.bytes.empty());
}

TEST(LoopbackExchange, WriteTimeOutBoundsARequestNobodyReads)
{
    // The server never reads, so once the buffers fill the write stalls, and only the 100 ms write
    // time-out ends it.
    LoopbackServer server({.read_request = false, .reply = {}, .hold_open = true});
    LoopbackRequest request = get_request(server.port());
    request.request.assign(64 * 1024 * 1024, 'x'); // more than the socket buffers hold
    request.write_timeout = 100ms;
    LoopbackReply answer = exchange_loopback(request);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->stage, HttpStage::Write);
    EXPECT_EQ(answer.error->message, "writing the request timed out");
}

TEST(LoopbackExchange, CapsOversizeReplies)
{
    std::string large(100'000, '\0');
    // Each byte depends on its offset, so a dropped or repeated chunk fails the prefix check
    // below.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);

    struct Case {
        const char* name;
        ReadLimits limits;
        std::size_t reply_size;
        std::size_t least;
        std::size_t most;
        bool capped;
    } cases[] = {
        {"exact cap", {4096, 65'536, CapRule::Exact}, large.size(), 65'536, 65'536, true},
        {"crossing chunk kept", {2048, 16'384, CapRule::KeepCrossingChunk}, large.size(), 16'385, 16'384 + 2048, true},
        {"reply of exactly the cap", {2048, 16'384, CapRule::KeepCrossingChunk}, 16'384, 16'384, 16'384, false},
        {"small reply, exact cap", {4096, 65'536, CapRule::Exact}, 1000, 1000, 1000, false},
    };
    // least and most bound the kept size. Exact stops at the 65,536 cap. In the crossing-chunk
    // case the size may pass the 16,384 cap by up to 2048, so at most 18,432. A reply of exactly
    // the cap, or a smaller one, is kept whole and not marked capped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = large.substr(0, c.reply_size);
        LoopbackServer server({.reply = sent});
        LoopbackRequest request = get_request(server.port());
        request.limits = c.limits;
        LoopbackReply answer = exchange_loopback(request);
        EXPECT_FALSE(answer.error) << answer.error->message;
        EXPECT_EQ(answer.capped, c.capped);
        EXPECT_GE(answer.bytes.size(), c.least);
        EXPECT_LE(answer.bytes.size(), c.most);
        // Whatever was kept must be an unaltered prefix of what was sent.
        EXPECT_EQ(answer.bytes, sent.substr(0, answer.bytes.size()));
    }
}

// Drives LoopbackConnection's steps directly instead of exchange_loopback. Here a time-out shows
// up in read.end and not as an error.
TEST(LoopbackConnection, StepsReportHowReadingEnded)
{
    LoopbackServer server({.reply = "HTTP/1.0 200", .hold_open = true});
    auto connection = LoopbackConnection::connect(server.port(), 2s);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->set_read_timeout(100ms));
    ASSERT_TRUE(connection->set_write_timeout(0ms)); // the shortest bound, not "no bound"
    // A deadline 20 s away leaves the per-call time-outs as the only bounds that can fire.
    auto later = std::chrono::steady_clock::now() + 20s;
    ASSERT_TRUE(connection->write_all("GET / HTTP/1.0\r\n\r\n", later));
    // The server sent 12 bytes and holds the connection open, so reading ends when the 100 ms read
    // time-out passes and keeps those bytes.
    ReadResult read = connection->read_to_end({}, later);
    EXPECT_EQ(read.end, ReadEnd::TimedOut);
    EXPECT_EQ(read.bytes, "HTTP/1.0 200");
    EXPECT_EQ(server.received(), "GET / HTTP/1.0\r\n\r\n");
}

// A server that sends one byte at a time, well within each read's time-out, cannot hold an
// exchange past its deadline: the read time-out bounds the whole reply.
TEST(LoopbackExchange, TricklingReplyEndsAtTheDeadline)
{
    // 400 bytes, 50 ms apart: 20 s for the whole reply.
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(381, 'x');
    constexpr auto byte_interval = 50ms;
    // 400 bytes times 50 ms each gives 20 s.
    const auto trickle_time = byte_interval * reply.size();
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> write_timeout;
    } cases[] = {
        {"with a write time-out", 300ms},
        {"without a write time-out", std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackServer server({.reply = reply, .hold_open = true, .byte_interval = byte_interval});
        LoopbackRequest request = get_request(server.port());
        request.read_timeout = 500ms;
        // Whether a write time-out is set or not, it must not stop the read deadline from ending
        // the exchange.
        request.write_timeout = c.write_timeout;
        auto began = std::chrono::steady_clock::now();
        LoopbackReply answer = exchange_loopback(request);
        auto took = std::chrono::steady_clock::now() - began;

        ASSERT_TRUE(answer.error) << c.name;
        EXPECT_EQ(answer.error->stage, HttpStage::Read) << c.name;
        EXPECT_EQ(answer.error->message, "reading the reply timed out") << c.name;
        EXPECT_FALSE(answer.bytes.empty()) << c.name;
        EXPECT_LT(answer.bytes.size(), reply.size()) << c.name;
        EXPECT_EQ(answer.bytes, reply.substr(0, answer.bytes.size())) << c.name;
        // A quarter of 20 s is 5 s. Every 50 ms gap is far shorter than the 500 ms read time-out,
        // so finishing this soon shows the time-out bounds the whole reply, not each gap.
        EXPECT_LT(took, trickle_time / 4) << c.name;
    }
}

TEST(LoopbackConnection, DeadlineThatHasPassedEndsReadingAndWriting)
{
    LoopbackServer server({.reply = "HTTP/1.0 200 OK\r\n\r\n", .hold_open = true});
    auto connection = LoopbackConnection::connect(server.port(), 2s);
    ASSERT_TRUE(connection) << connection.error();
    // A deadline of now has already passed when each call checks it. The server waits to read a
    // request that never comes, so it never sends, and the read ends with no bytes.
    auto passed = std::chrono::steady_clock::now();
    Status written = connection->write_all("GET / HTTP/1.0\r\n\r\n", passed);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "writing the request timed out");
    ReadResult read = connection->read_to_end({}, passed);
    EXPECT_EQ(read.end, ReadEnd::TimedOut);
    EXPECT_TRUE(read.bytes.empty());
}

TEST(HttpRequest, BuildsTheShellsRequests)
{
    EXPECT_EQ(http_get_request("/api/identity?nonce=0a", 4317).value_or("<refused>"),
              "GET /api/identity?nonce=0a HTTP/1.0\r\nHost: 127.0.0.1:4317\r\n"
              "Accept: application/json\r\n\r\n");
    // 7 is the byte length of the body {"k":1}.
    EXPECT_EQ(http_post_json_request("/api/x", 80, "{\"k\":1}").value_or("<refused>"),
              "POST /api/x HTTP/1.0\r\nHost: 127.0.0.1:80\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\n\r\n{\"k\":1}");
    // The length counts bytes, not characters.
    EXPECT_TRUE(http_post_json_request("/", 1, "\xc3\xa9")
                    .value_or("<refused>")
                    .ends_with("\r\nContent-Length: 2\r\n\r\n\xc3\xa9"));
}

TEST(HttpRequest, RefusesTargetsThatWouldBreakTheRequestLine)
{
    // Each target here is refused: empty, no leading slash, a space, CR LF that would add a header
    // line, a tab, a DEL byte, a non-ASCII byte, and a NUL. The last is built with an explicit
    // length of 4, so the NUL stays inside the target.
    const std::string_view targets[] = {"",      "api",   "/a b",      "/a\r\nX-Injected: 1",
                                        "/a\tb", "/\x7f", "/\xc3\xa9", std::string_view("/a\0b", 4)};
    for (std::string_view target : targets) {
        auto request = http_get_request(target, 4317);
        ASSERT_FALSE(request) << target;
        EXPECT_TRUE(request.error().starts_with("invalid request target")) << request.error();
        // The POST builder refuses the same targets.
        EXPECT_FALSE(http_post_json_request(target, 4317, "{}")) << target;
    }
}

// Http1 requires the reply to begin exactly with an HTTP/1 version, while Any accepts any first
// word, even after a leading space. Both need 200 as a whole token after white space on the first
// line, so 2000, a trailing invalid byte, a status on the next line, a missing status or a bare
// 200 all fail.
TEST(HttpReply, StatusRule)
{
    struct Case {
        std::string_view reply;
        bool http1;
        bool any;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n", true, true},
        {"HTTP/1.1 200 Everything Fine\r\n\r\n", true, true},
        {"HTTP/1.0 200", true, true},
        {"HTTP/1.0 \t 200\r\n", true, true},
        {"HTTP/1.0\xc2\xa0"
         "200\r\n",
         true, true}, // no-break space is white space too
        {"HTTP/2 200\r\n\r\n", false, true},
        {"XTTP/1.0 200\r\n", false, true},
        {" HTTP/1.0 200\r\n", false, true},
        {"HTTP/1.0 404 Not Found\r\n", false, false},
        {"HTTP/1.0 2000\r\n", false, false},
        {"HTTP/1.0 200\xff\r\n", false, false},
        {"HTTP/1.0\r\n200 OK\r\n", false, false},
        {"HTTP/1.0", false, false},
        {"200", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_status_is_200(c.reply, StatusProtocol::Http1), c.http1) << c.reply;
        EXPECT_EQ(http_status_is_200(c.reply, StatusProtocol::Any), c.any) << c.reply;
    }
}

TEST(HttpReply, FirstLineAndSplit)
{
    struct LineCase {
        std::string_view reply;
        std::string_view line;
    } lines[] = {
        {"a b\r\nc", "a b"}, {"a\nc", "a"}, {"a\r\r\nc", "a\r"}, {"abc", "abc"}, {"a\r", "a"}, {"", ""},
    };
    // The line ends at the first LF, and only one CR just before it is dropped, so "a\r\r\nc"
    // keeps one CR. A CR at the very end is dropped too.
    for (const auto& c : lines) EXPECT_EQ(http_first_line(c.reply), c.line) << c.reply;

    struct SplitCase {
        std::string_view reply;
        std::optional<std::pair<std::string_view, std::string_view>> parts;
    } splits[] = {
        {"H: 1\r\n\r\nbody", {{"H: 1", "body"}}},       {"H\r\n\r\n", {{"H", ""}}},  {"\r\n\r\n", {{"", ""}}},
        {"a\r\n\r\nb\r\n\r\nc", {{"a", "b\r\n\r\nc"}}}, {"H\n\nbody", std::nullopt}, {"H\r\n\r", std::nullopt},
    };
    // The split happens at the first CR LF CR LF only. A bare LF LF or a cut-off separator gives
    // no parts.
    for (const auto& c : splits) {
        auto parts = split_http_reply(c.reply);
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.reply;
        if (!parts) continue;
        EXPECT_EQ(parts->head, c.parts->first);
        EXPECT_EQ(parts->body, c.parts->second);
    }
}

TEST(HttpReply, TextReplacesEachMaximalInvalidSubpart)
{
    // One replacement character as UTF-8 bytes. Each expected text counts how many the decoder
    // inserts.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff", r},
        {"\xc3", r},
        {"\xe2\x82x", r + "x"},
        {"\xc0\xaf", r + r},
        {"\xe0\x80\x80", r + r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xf0\x9f\x98", r},
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b",
         "a" + r + r + r + "b"},
    };
    // A truncated but otherwise valid sequence gives one r, as does a lone C3 or a four-byte start
    // cut after three bytes. Bytes that no valid sequence can start with give one r per byte, such
    // as C0, the E0 80 overlong, the ED A0 surrogate and F4 90 beyond the range. In the last case
    // three truncated sequences in a row give one r each.
    for (const auto& c : cases) EXPECT_EQ(http_reply_text(c.bytes), c.text);
}

} // namespace
} // namespace tovan

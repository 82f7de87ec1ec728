/*
 * Checks that log_line writes each line to standard error whole, in a single write, adding only
 * its prefix and a newline whatever the level. StderrPackets swaps standard error for a
 * sequenced-packet socket, so each write arrives as one packet. The test logs every case, reads
 * the packets back, restores standard error, and then compares packet by packet.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tovan {
namespace {

// Standard error replaced by a packet socket for the life of the object: each write on it
// arrives as one packet, so the packets read back are the writes made, one for one.
class StderrPackets {
public:
    StderrPackets()
    {
        int ends[2];
        // If the pair cannot be made, the reader stays -1, ready() is false, and the test stops
        // before logging anything.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
        m_reader = ends[0];
        // Keeps a duplicate of the real standard error so restore can put it back. After dup2,
        // descriptor 2 is the only holder of the socket's write end.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
    }
    ~StderrPackets()
    {
        // Putting the saved descriptor back over descriptor 2 also closes the socket's write end.
        restore();
        if (m_reader >= 0) ::close(m_reader);
    }

    bool ready() const { return m_reader >= 0 && m_saved >= 0; }

    void restore()
    {
        if (m_saved < 0) return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    // Every packet that arrived, until none comes within a short wait.
    std::vector<std::string> packets()
    {
        std::vector<std::string> seen;
        // A packet longer than the buffer handed to recv is cut short, so the buffer must exceed
        // the longest line, here about 20 000 bytes.
        std::vector<char> buffer(256 * 1024);
        pollfd ready{m_reader, POLLIN, 0};
        // Each poll waits up to 200 ms, so collection ends once the socket stays quiet that long.
        while (::poll(&ready, 1, 200) == 1) {
            ssize_t got = ::recv(m_reader, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            seen.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        }
        return seen;
    }

private:
    int m_reader = -1;
    int m_saved = -1;
};

TEST(LogLine, WritesEachLineWholeWithOneWriteAndTheLevelAddsNoText)
{
    struct Case {
        LogLevel level;
        std::string_view prefix;
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {LogLevel::Info, log_prefix::shell, "no tray icon (no host); closing the window will quit.",
         "Tovan: no tray icon (no host); closing the window will quit.\n"},
        {LogLevel::Warning, log_prefix::voice, "state stt=ready tts=true", "tovan-voice: state stt=ready tts=true\n"},
        {LogLevel::Error, log_prefix::panel, "no screen found for the panel; it opens where the system puts it",
         "tovan-panel: no screen found for the panel; it opens where the system puts it\n"},
        {LogLevel::Info, log_prefix::window, "main theme dark: app appearance dark, drawn dark",
         "tovan-window: main theme dark: app appearance dark, drawn dark\n"},
        {LogLevel::Warning, log_prefix::notify, "no decision buttons (the delegate class could not be made)",
         "tovan-notify: no decision buttons (the delegate class could not be made)\n"},
        {LogLevel::Error, log_prefix::none, "failed to spawn thread", "failed to spawn thread\n"},
        {LogLevel::Info, log_prefix::shell, "", "Tovan: \n"},
        // Longer than a pipe writes in one piece, and than stdio's buffers.
        {LogLevel::Info, log_prefix::voice, std::string(20000, 'x'), "tovan-voice: " + std::string(20000, 'x') + "\n"},
    };
    StderrPackets stderr_packets;
    ASSERT_TRUE(stderr_packets.ready());
    for (const Case& c : cases) log_line(c.level, c.prefix, c.text);
    std::vector<std::string> packets = stderr_packets.packets();
    // Standard error is restored before any assertion, so failure messages reach the real stream
    // and not the socket.
    stderr_packets.restore();
    // One packet per case shows each line took one write, including the 20 000-character line.
    ASSERT_EQ(packets.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(packets[i], cases[i].line) << i;
}

} // namespace
} // namespace tovan

/*
 * Tests the start rules: how environment variables choose between local mode and the shared Studio
 * port, the sentences shown for a port conflict or a failed start, and how the tail of the Studio
 * log is attached to a failure message. The port tests build their inputs through
 * StudioPortInputs::from on a fixed host, so only the listed variables count. The log tests write
 * files into a TempFolder and read them back through read_studio_log_tail.
 */
#include "sidecar/start_rules.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Refusal when local mode is on but the port variable is missing or blank; 4317 is the shared
// Studio port.
const std::string needs_port_variable =
    "A local desktop shell needs QMP_DESKTOP_SHELL_PORT set to a free port other than 4317. Nothing was started.";
// Refusal when the port text is not 1 to 5 digits, falls outside 1 to 65535, or is 4317.
const std::string needs_other_port = "A local desktop shell needs a port from 1 to 65535 other than 4317, so it "
                                     "does not take the shared Studio. Nothing was started.";

// Setting the flag to exactly "1" turns local mode on, and any other flag value turns it off, even
// with a port set. Without the flag, a non-blank UTF-8 port turns local mode on. The port is
// trimmed, then must be 1 to 5 digits, leading zeros allowed, so "00080" gives 80 and "005000" is
// refused.
TEST(StudioPort, LocalModeAndPortFromEnvironment)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        bool local;
        std::uint16_t port;  // when chosen
        std::string refusal; // otherwise
    } cases[] = {
        {"nothing set", {}, false, 4317, ""},
        {"port alone turns local mode on", {{"QMP_DESKTOP_SHELL_PORT", "5000"}}, true, 5000, ""},
        {"flag 0 keeps the shared port",
         {{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "0"}, {"QMP_DESKTOP_SHELL_PORT", "5000"}},
         false,
         4317,
         ""},
        {"blank port alone", {{"QMP_DESKTOP_SHELL_PORT", " \t"}}, false, 4317, ""},
        {"port not UTF-8", {{"QMP_DESKTOP_SHELL_PORT", "50\xff"}}, false, 4317, ""},
        {"flag without port", {{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}}, true, 0, needs_port_variable},
        {"flag with blank port",
         {{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}, {"QMP_DESKTOP_SHELL_PORT", "  "}},
         true,
         0,
         needs_port_variable},
        {"spaces around",
         {{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}, {"QMP_DESKTOP_SHELL_PORT", " 5000 "}},
         true,
         5000,
         ""},
        {"leading zeros", {{"QMP_DESKTOP_SHELL_PORT", "00080"}}, true, 80, ""},
        {"highest", {{"QMP_DESKTOP_SHELL_PORT", "65535"}}, true, 65535, ""},
        {"shared port", {{"QMP_DESKTOP_SHELL_PORT", "4317"}}, true, 0, needs_other_port},
        {"zero", {{"QMP_DESKTOP_SHELL_PORT", "0"}}, true, 0, needs_other_port},
        {"too high", {{"QMP_DESKTOP_SHELL_PORT", "65536"}}, true, 0, needs_other_port},
        {"plus sign", {{"QMP_DESKTOP_SHELL_PORT", "+5000"}}, true, 0, needs_other_port},
        {"six digits", {{"QMP_DESKTOP_SHELL_PORT", "005000"}}, true, 0, needs_other_port},
        {"space inside", {{"QMP_DESKTOP_SHELL_PORT", "50 00"}}, true, 0, needs_other_port},
        {"flag 1 with spaces is not 1",
         {{"QMP_FLAG_LOCAL_DESKTOP_SHELL", " 1"}, {"QMP_DESKTOP_SHELL_PORT", "5000"}},
         false,
         4317,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is nullopt, so the inputs come from the variables alone.
        auto inputs = StudioPortInputs::from(HostContext::fixed(c.variables, std::nullopt));
        EXPECT_EQ(inputs.local_mode(), c.local);
        auto port = choose_studio_port(inputs);
        if (c.refusal.empty()) {
            ASSERT_TRUE(port.ok()) << port.error();
            EXPECT_EQ(*port, c.port);
        } else {
            ASSERT_FALSE(port.ok()) << *port;
            EXPECT_EQ(port.error(), c.refusal);
        }
    }
}

// With false the sentence says the program could not be verified; with true it says the existing
// Studio is running. Both carry the port in the text and in the local address.
TEST(StartMessages, PortConflict)
{
    EXPECT_EQ(port_conflict_message(5000, false),
              "Port 5000 is already in use on 127.0.0.1. Tovan could not verify the program on this port as your "
              "Studio. If you already opened Studio, use its existing window. Press Try again to check its identity "
              "and attach only if verified. If this is a Studio you recognize, you can open http://127.0.0.1:5000/ "
              "in your browser. Leave other programs running; do not kill an unfamiliar process to free the port. "
              "Tovan has not stopped the program using this port.");
    EXPECT_EQ(port_conflict_message(4317, true),
              "Port 4317 is already in use on 127.0.0.1. Your existing Tovan Studio is already running. Use its "
              "existing window, or press Try again to verify and attach to it. If this is a Studio you recognize, "
              "you can open http://127.0.0.1:4317/ in your browser. Leave other programs running; do not kill an "
              "unfamiliar process to free the port. Tovan has not stopped the program using this port.");
}

// Raw waitpid statuses: 0 is a normal exit 0, which reads as closed before ready. 1<<8 is exit
// status 1, and 9 is SIGKILL. 6|0x80 is SIGABRT with the core-dump bit set.
TEST(StartMessages, ChildEndedOrSilent)
{
    struct Case {
        int wait_status;
        std::string expected;
    } cases[] = {
        {0, "The Tovan Studio stopped while starting. It closed before it was ready. Press Try again."},
        {1 << 8, "The Tovan Studio stopped while starting. It closed (exit status: 1). Press Try again."},
        {9, "The Tovan Studio stopped while starting. It closed (signal: 9 (SIGKILL)). Press Try again."},
        {6 | 0x80,
         "The Tovan Studio stopped while starting. It closed (signal: 6 (SIGABRT) (core dumped)). Press Try again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stopped_while_starting_message(ExitStatus::from_wait_status(c.wait_status)), c.expected);
    }
    // The 90 seconds are fixed in the sentence; only the port varies.
    EXPECT_EQ(not_ready_in_time_message(5000), "The Tovan Studio did not answer on 127.0.0.1:5000 within 90 seconds.");
}

TEST(StudioLog, TailKeepsLastTwelveLines)
{
    TempFolder temp;
    auto log = temp.path() / "studio.log";
    std::string content;
    std::string last_twelve;
    for (int i = 1; i <= 20; ++i) {
        auto line = "line " + std::to_string(i);
        content += line + (i % 2 ? "\r\n" : "\n");
        if (i > 8) last_twelve += (i > 9 ? "\n" : "") + line;
    }
    write_file(log, content);
    EXPECT_EQ(read_studio_log_tail(log), last_twelve);

    write_file(log, "one\n\ntwo\rthree\nlast without end");
    // A lone CR inside a line, an empty line and a last line without an ending are all kept as
    // they are.
    EXPECT_EQ(read_studio_log_tail(log), "one\n\ntwo\rthree\nlast without end");

    write_file(log, "bad \xff byte\n");
    // The invalid byte 0xFF is replaced by the UTF-8 replacement character.
    EXPECT_EQ(read_studio_log_tail(log), "bad \xEF\xBF\xBD byte");

    // No log path gives nullopt, while a missing file gives an empty string.
    EXPECT_EQ(read_studio_log_tail(std::nullopt), std::nullopt);
    EXPECT_EQ(read_studio_log_tail(temp.path() / "missing.log"), "");
}

// Only the last 65536 bytes are read. When that window starts exactly at a line start, the first
// line is kept. "first\n" plus window-7 letters plus "\n" is exactly window bytes, so it is read
// whole. One byte more starts the window inside "first", which is dropped. With no line feed in
// the window, nothing is dropped.
TEST(StudioLog, TailWindowDropsOnlyACutFirstLine)
{
    constexpr std::size_t window = 65536;
    TempFolder temp;
    auto log = temp.path() / "studio.log";
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        // Exactly the window: read whole, nothing dropped.
        {"exactly 64 KiB", "first\n" + std::string(window - 7, 'y') + "\n", "first\n" + std::string(window - 7, 'y')},
        // One byte more: the window starts inside "first", which is dropped.
        {"one byte over", "first\n" + std::string(window - 6, 'y') + "\n", std::string(window - 6, 'y')},
        {"long lines", std::string(40000, 'a') + "\n" + std::string(40000, 'b') + "\nend\n",
         std::string(40000, 'b') + "\nend"},
        {"no line feed in the window", std::string(window + 10, 'z'), std::string(window, 'z')},
    };
    for (const auto& c : cases) {
        write_file(log, c.content);
        EXPECT_EQ(read_studio_log_tail(log), c.expected) << c.name;
    }
}

// Without a log, the sentence is unchanged. With an empty log, only the " Log: <path>." hint is
// added. With content, the hint is followed by a blank line and the trimmed tail.
TEST(StudioLog, FailureMessageCarriesHintAndTail)
{
    TempFolder temp;
    auto log = temp.path() / "studio.log";
    const std::string sentence =
        "The Tovan Studio stopped while starting. It closed (exit status: 1). Press Try again.";
    EXPECT_EQ(with_log_details(sentence, std::nullopt), sentence);
    EXPECT_EQ(studio_log_hint(log), " Log: " + log.string() + ".");

    write_file(log, "");
    EXPECT_EQ(with_log_details(sentence, log), sentence + " Log: " + log.string() + ".");

    write_file(log, "Error: cannot find module\n    at load\n");
    EXPECT_EQ(with_log_details(sentence, log),
              sentence + " Log: " + log.string() + ".\n\nError: cannot find module\n    at load");
}

} // namespace
} // namespace tovan

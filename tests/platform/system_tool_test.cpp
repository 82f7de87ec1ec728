/*
 * Checks start_detached_tool by running a shell as the tool. The shell writes its arguments, the
 * targets of its descriptors 0 to 2, and whether a descriptor the test left open reached it, to a
 * report file. The test polls for that file, then waits for the child's /proc entry to disappear
 * to see that it was reaped. A second case checks the message for a program that does not exist.
 * Each test works in a folder under the system temporary directory, named by the process id and
 * removed afterwards.
 */
#include "platform/system_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Polls done every 5 ms and answers false once limit has passed without it becoming true.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// No check is made on the stream, so a missing file reads as empty text.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers "?" instead of throwing, so a failed readlink shows up as a mismatch in the comparison.
std::string link_target(const std::string& path)
{
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    return error ? std::string("?") : target.string();
}

class SystemTool : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("tovan-tool-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path m_folder;
};

// The tool sees its arguments as given, this process's standard streams, and nothing else this
// process holds open; once it has ended it is reaped.
TEST_F(SystemTool, ChildGetsItsArgumentsAndStandardStreamsOnlyAndIsReaped)
{
    // Its number is written into the script, so the child checks whether that same descriptor
    // number is open in itself.
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    fs::path out = m_folder / "out";
    // sh -c makes "sh" the script's $0 and the following texts $@, and $$ is the shell's own
    // process id. The report is written to a .tmp file and renamed into place, so the polling test
    // never reads a half-written report.
    std::string script = "streams=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done);"
                         " { printf '%s\\n' \"$@\" \"$streams\";"
                         " [ -e /proc/$$/fd/" +
                         std::to_string(leaked) + " ] && echo leaked; } > '" + out.string() + ".tmp'; mv '" +
                         out.string() + ".tmp' '" + out.string() + "'";
    Result<pid_t> pid = start_detached_tool("sh", {"-c", script, "sh", "https://example.org/a b", "--x"});
    ::close(leaked);
    ASSERT_TRUE(pid.ok()) << pid.error();

    ASSERT_TRUE(wait_until([&] { return fs::exists(out); })) << "the tool never wrote its report";
    // The expected stream targets are this test process's own, read the same way, so the tool must
    // share them exactly.
    std::string expected = "https://example.org/a b\n--x\n" + link_target("/proc/self/fd/0") + "\n" +
                           link_target("/proc/self/fd/1") + "\n" + link_target("/proc/self/fd/2") + "\n";
    EXPECT_EQ(read_file(out), expected);

    std::string proc = "/proc/" + std::to_string(*pid);
    // A reaped process loses its /proc entry, while an unreaped zombie would keep it.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "the ended tool was not reaped";
}

TEST_F(SystemTool, MissingProgramAnswersTheSystemError)
{
    Result<pid_t> pid = start_detached_tool((m_folder / "no-such-tool").string(), {"x"});
    ASSERT_FALSE(pid.ok());
    // The system's message comes first, then the error number in parentheses.
    EXPECT_EQ(pid.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace tovan

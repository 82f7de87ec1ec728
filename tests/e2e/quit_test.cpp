// The real program quits at any moment of the Studio's start and leaves no Studio behind: before
// the child is spawned, while the start probes it, while the main window attaches, and when a
// second termination signal cuts a slow quit short.

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "base/http.h"
#include "shell_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool listens(std::uint16_t port) { return LoopbackConnection::connect(port, 200ms).ok(); }

class Quit : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        for (pid_t pid : studio_processes(session.port())) ::kill(pid, SIGKILL);
    }

    void start(const std::vector<EnvironmentChange>& extra)
    {
        Result<Process> started = session.start({}, extra);
        ASSERT_TRUE(started) << started.error();
        shell.emplace(std::move(started).value());
    }

    bool studio_runs() { return !studio_processes(session.port()).empty(); }

    // Quits with SIGTERM and checks that the shell ends and that no Studio is left 5 s later.
    void quit_and_expect_no_studio(const char* moment)
    {
        ASSERT_TRUE(shell->kill(SIGTERM)) << moment;
        std::optional<ExitStatus> ended = wait_for_exit(*shell, 40s);
        ASSERT_TRUE(ended) << moment << ": tovan did not quit\n" << session.output();
        EXPECT_TRUE(ended->success()) << moment << ": " << ended->to_string() << "\n" << session.output();
        EXPECT_TRUE(wait_for([&] { return !studio_runs(); }, 5s)) << moment << ": a Studio is left behind\n"
                                                                  << session.output();
    }

    ShellSession session;
    std::optional<Process> shell;
};

TEST_F(Quit, BeforeTheStudioIsSpawned)
{
    Result<std::string> node = session.held_node();
    ASSERT_TRUE(node) << node.error();
    start({EnvironmentChange::set("QMP_NODE", *node), EnvironmentChange::set("STANDIN_MODE", "ignore-stdin")});
    ASSERT_TRUE(wait_for([&] { return session.visible_window(shell->pid()).has_value(); }, 30s));
    quit_and_expect_no_studio("before spawn");
}

// The Studio ignores the end of its input, so only the quit's TERM can end it.
TEST_F(Quit, WhileTheStartProbesTheStudio)
{
    start(
        {EnvironmentChange::set("STANDIN_MODE", "ignore-stdin"), EnvironmentChange::set("STANDIN_DELAY_MS", "600000")});
    ASSERT_TRUE(wait_for([&] { return studio_runs(); }, 30s)) << session.output();
    quit_and_expect_no_studio("while probing");
}

TEST_F(Quit, WhileTheMainWindowAttaches)
{
    // The launch token comes one byte every 100 ms, so the attach takes its full 5 s.
    start({EnvironmentChange::set("STANDIN_MODE", "ignore-stdin"), EnvironmentChange::set("STANDIN_TRICKLE_MS", "100"),
           EnvironmentChange::set("STANDIN_TRICKLE_PATH", "/api/identity/launch")});
    ASSERT_TRUE(wait_for([&] { return listens(session.port()); }, 30s)) << session.output();
    std::this_thread::sleep_for(1s);
    quit_and_expect_no_studio("while attaching");
}

// A Studio that ignores its input and TERM makes the quit wait 10 s before SIGKILL; a second
// SIGTERM ends the shell at once, still taking the Studio with it.
TEST_F(Quit, SecondSignalEndsASlowQuitAtOnce)
{
    start({EnvironmentChange::set("STANDIN_MODE", "ignore-stdin,ignore-term")});
    ASSERT_TRUE(wait_for(
        [&] {
            Result<nlohmann::json> log = standin_log(session.port());
            return log && !(*log)["pages"].empty();
        },
        60s))
        << session.output();
    ASSERT_TRUE(shell->kill(SIGTERM));
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(wait_for_exit(*shell, 0ms)) << "the quit was not slow; the test shows nothing";
    ASSERT_TRUE(shell->kill(SIGTERM));
    std::optional<ExitStatus> ended = wait_for_exit(*shell, 4s);
    ASSERT_TRUE(ended) << "a second SIGTERM did not end tovan promptly\n" << session.output();
    EXPECT_TRUE(wait_for([&] { return !studio_runs(); }, 5s)) << "a Studio is left behind\n" << session.output();
}

} // namespace
} // namespace tovan::e2e

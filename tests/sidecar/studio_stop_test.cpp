#include "sidecar/studio.h"

#include "base/file.h"
#include "base/http.h"
#include "sidecar/studio_identity.h"
#include "studio_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StudioApp;
using testing::TempFolder;
using testing::TestHost;

// Each fixture owns its own root. The port is picked when the fixture is built, and both the
// recording tool and its record file live under the root, so two fixtures in one test never share
// a record.
struct StopFixture {
    TempFolder root;
    std::uint16_t port = testing::free_port();
    fs::path record = root.path() / "kill-record";
    fs::path kill_tool = root.path() / "bin" / "kill";

    // The tool is written before settings() or a stop can name it. Tests use a missing record file
    // as proof that no "kill" ran.
    StopFixture() { testing::write_recording_kill(kill_tool, record); }

    StudioSettings settings() const
    {
        StudioSettings settings;
        // The host context comes from the local Studio variables for this root and port, so a
        // Studio started with these settings uses this fixture's port.
        settings.host = TestHost(testing::local_studio_variables(root.path(), port)).context();
        // Points the stop at the recording script, so any run of the "kill" program leaves its
        // arguments and descriptors in the record.
        settings.kill_program = kill_tool.string();
        settings.executable_folder = std::nullopt;
        settings.node_system_folders = {};
        return settings;
    }

    // The stand-in started directly as a child with a standard-input pipe, as the start does.
    Result<Process> spawn_standin(const std::string& modes) const
    {
        ProcessOptions options;
        // required_environment fails the test, without throwing, when the variable is missing or
        // empty.
        options.program = testing::required_environment("TOVAN_NODE");
        options.arguments = {testing::required_environment("TOVAN_STANDIN_STUDIO"),
                             "app",
                             "--port",
                             std::to_string(port),
                             "--host",
                             "127.0.0.1"};
        options.environment = {EnvironmentChange::set("QMP_DATA_DIR", (root.path() / "data").string()),
                               EnvironmentChange::set("QMP_STOP_ON_STDIN_EOF", "1"),
                               EnvironmentChange::set("STANDIN_MODE", modes)};
        // The pipe gives the stop an input to close, which is the first step of the stop sequence.
        options.input = StandardInput::Pipe;
        return Process::spawn(options);
    }

    // Waits until the stand-in listens, so that it has set up its signal handling.
    bool listening() const
    {
        // Tries for at most 10 s, waiting up to 200 ms for each connection and 20 ms between
        // tries.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (LoopbackConnection::connect(port, 200ms).ok()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST(StudioStop, StudioThatHonoursItsInputStopsWithoutKill)
{
    StopFixture fixture;
    StudioApp app(fixture.root.path(), fixture.settings());
    ASSERT_TRUE(app.start_and_finish());
    // The pid is saved now, because after the stop held_child() is expected to be empty.
    auto pid = app.held_child();
    ASSERT_TRUE(pid);

    // Ending the input should be enough here, so the remaining checks show that the child was
    // reaped, the record file was never created and the identity file was removed.
    stop_studio_on_exit(app.handle());
    EXPECT_FALSE(app.held_child());
    EXPECT_TRUE(testing::reaped(*pid));
    EXPECT_FALSE(fs::exists(fixture.record)) << "kill ran although the Studio stopped at the end of its input";
    // A Studio stopped by the end of its input removes its identity file; a killed one cannot.
    EXPECT_FALSE(fs::exists(studio_identity_path(fixture.root.path() / "data", fixture.port)));
}

TEST(StudioStop, StudioThatIgnoresInputAndTermIsKilled)
{
    StopFixture fixture;
    auto child = fixture.spawn_standin("ignore-stdin,ignore-term");
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixture.listening());
    auto pid = child->pid();

    // Real time: 5 s after the input ends, 5 s after TERM, then SIGKILL.
    stop_studio_child(*child, 5, ChildStopTools{&system_clock(), fixture.kill_tool.string()});
    // The record holds the one run of the tool: TERM was sent through the tool with the child's
    // pid, while the SIGKILL reported by the status was not sent through the tool.
    auto kill_run = testing::read_kill_record(fixture.record);
    ASSERT_TRUE(kill_run);
    EXPECT_EQ(kill_run->arguments, (std::vector<std::string>{"-TERM", std::to_string(pid)}));
    // try_wait, not wait: the status must already be collected when stop_studio_child returns, and
    // reaped() then confirms that no child with that pid is left.
    auto status = child->try_wait();
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_EQ((*status)->signal(), SIGKILL);
    EXPECT_TRUE(testing::reaped(pid));
}

TEST(StudioStop, KillToolInheritsNothingTheShellOpened)
{
    // The first Studio stays running, with its input pipe and log held by this process, while a
    // second child is stopped with the first fixture's tool.
    StopFixture fixture;
    StudioApp app(fixture.root.path(), fixture.settings());
    ASSERT_TRUE(app.start_and_finish());
    auto studio = app.held_child();
    ASSERT_TRUE(studio);
    // The target of /proc/<pid>/fd/0 names the pipe, for example "pipe:[12345]", so the same text
    // identifies it among the tool's descriptors.
    auto studio_input = fs::read_symlink(fs::path("/proc") / std::to_string(*studio) / "fd" / "0");
    ASSERT_TRUE(studio_input.string().starts_with("pipe:")) << studio_input;

    // A second program that needs "kill" while the Studio and its input pipe are held.
    StopFixture other;
    auto stubborn = other.spawn_standin("ignore-stdin");
    ASSERT_TRUE(stubborn.ok()) << stubborn.error();
    ASSERT_TRUE(other.listening());
    // The first fixture's tool is used so that the record lands in fixture.record while that
    // fixture's Studio is still held.
    stop_studio_child(*stubborn, 1, ChildStopTools{&system_clock(), fixture.kill_tool.string()});

    auto kill_run = testing::read_kill_record(fixture.record);
    ASSERT_TRUE(kill_run);
    EXPECT_EQ(kill_run->arguments, (std::vector<std::string>{"-TERM", std::to_string(stubborn->pid())}));
    // The descriptors map a descriptor number to its link target. Standard input, output and error
    // must all be /dev/null.
    for (int standard : {0, 1, 2}) EXPECT_EQ(kill_run->descriptors[standard], "/dev/null") << standard;
    for (const auto& [number, target] : kill_run->descriptors) {
        EXPECT_NE(fs::path(target), studio_input) << "the Studio's input pipe leaked as " << number;
        EXPECT_NE(fs::path(target), app.log_path()) << "the Studio log leaked as " << number;
        EXPECT_FALSE(target.starts_with("socket:")) << "a socket leaked as " << number;
    }
    EXPECT_TRUE(testing::reaped(stubborn->pid()));
}

// Makes this process the reaper of orphaned descendants for the life of the object, so that a
// Studio orphaned by the helper can be waited for here.
class OrphanReaper {
public:
    // With the subreaper flag set, orphaned descendants are re-parented to this process rather
    // than to init, so waitpid can collect them. The destructor clears the flag.
    OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
};

// Returns the pid from the first "studio " in the helper's output. It waits for a newline after
// that text, so a line still being written is not parsed. The number starts after the 7 characters
// of "studio ", so "studio 4321\n" gives 4321.
std::optional<pid_t> studio_pid_in(const fs::path& output)
{
    auto text = read_file(output);
    if (!text.ok()) return std::nullopt;
    auto at = text->find("studio ");
    if (at == std::string::npos || text->find('\n', at) == std::string::npos) return std::nullopt;
    return std::stoi(text->substr(at + 7));
}

TEST(StudioStop, StudioEndsWhenTheShellIsKilled)
{
    // The reaper must exist before the helper starts, so the Studio it starts is re-parented here
    // when the helper dies.
    OrphanReaper reaper;
    TempFolder root;
    auto port = testing::free_port();
    ProcessOptions options;
    options.program = TOVAN_SIDECAR_TEST_HELPER;
    options.arguments = {"start-studio"};
    for (const auto& [name, value] : testing::local_studio_variables(root.path(), port)) {
        if (name != "PATH") options.environment.push_back(EnvironmentChange::set(name, value));
    }
    // XDG_STATE_HOME points into the temporary root, so the helper's state stays inside it and is
    // removed with it.
    options.environment.push_back(EnvironmentChange::set("XDG_STATE_HOME", (root.path() / "state").string()));
    auto output_path = root.path() / "helper-output";
    auto output = open_for_writing(output_path);
    ASSERT_TRUE(output.ok()) << output.error();
    // The helper's output goes to a file, which the loop below polls for the Studio's pid.
    options.output = &*output;
    auto shell = Process::spawn(options);
    ASSERT_TRUE(shell.ok()) << shell.error();

    std::optional<pid_t> studio;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 20 ms for up to 60 s. It stops the test at once if the helper ends before it
    // reports a Studio.
    while (!studio && std::chrono::steady_clock::now() < deadline) {
        auto ended = shell->try_wait();
        ASSERT_FALSE(ended.ok() && ended->has_value()) << "the helper ended: " << (*ended)->to_string();
        studio = studio_pid_in(output_path);
        if (!studio) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(studio) << "the helper did not attach a Studio within 60 s";

    // SIGKILL gives the helper no chance to stop the Studio itself, so the Studio can only end by
    // noticing on its own.
    ASSERT_TRUE(shell->kill(SIGKILL).ok());
    ASSERT_TRUE(shell->wait().ok());

    // The orphaned Studio is now this process's child; it must end by itself, cleanly.
    int wait_status = 0;
    pid_t answer = 0;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG returns 0 while the Studio runs. Any other answer, including -1 on an error,
        // ends the loop, and the ASSERT_EQ below then decides.
        answer = ::waitpid(*studio, &wait_status, WNOHANG);
        if (answer != 0) break;
        std::this_thread::sleep_for(20ms);
    }
    // A Studio still running after 10 s is killed and reaped, so it does not outlive the test,
    // before the assertion fails.
    if (answer == 0) {
        ::kill(*studio, SIGKILL);
        ::waitpid(*studio, &wait_status, 0);
    }
    ASSERT_EQ(answer, *studio) << "the Studio did not end within 10 s of the shell being killed";
    // Both a non-zero exit and an end by a signal fail this check, so the Studio must have ended
    // by itself.
    EXPECT_TRUE(ExitStatus::from_wait_status(wait_status).success())
        << ExitStatus::from_wait_status(wait_status).to_string();
}

// A "kill" tool that does not end is itself stopped after its limit; the child still gets SIGKILL
// and is reaped, and the whole stop stays within its bound.
TEST(StudioStop, KillToolThatHangsDoesNotHoldTheStop)
{
    StopFixture fixture;
    auto hanging_tool = fixture.root.path() / "bin" / "hanging-kill";
    testing::write_file(hanging_tool, "#!/bin/sh\nexec sleep 60\n");
    // The owner needs execute permission so the script can be run as the tool.
    fs::permissions(hanging_tool, fs::perms::owner_all);
    ProcessOptions options;
    options.program = "sleep";
    options.arguments = {"60"};
    // sleep never reads its input, so closing the pipe does not end it, and the stop has to go all
    // the way to SIGKILL.
    options.input = StandardInput::Pipe;
    auto child = Process::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();

    auto began = std::chrono::steady_clock::now();
    stop_studio_child(*child, 1, ChildStopTools{&system_clock(), hanging_tool.string()});
    auto took = std::chrono::steady_clock::now() - began;
    auto status = child->try_wait();
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_EQ((*status)->signal(), SIGKILL);
    // The whole sequence, including the hanging tool, has to finish within the bound
    // stop_sequence_limit gives for a 1 s step.
    EXPECT_LE(took, stop_sequence_limit(1));
}

} // namespace
} // namespace tovan

/*
 * Tests how a start picks the Studio port from host variables, and the whole run_main path on the
 * fake backend with the real compiled-in context. The RunMain fixture gives run_main a StartupDeps
 * whose context builder and backend factory count their calls, so a test can tell how far a start
 * got before it ended. Each run sets TMPDIR to the fixture's folder and USER to "tester", which
 * together with the port give the instance socket path the tests probe afterwards. The cases cover
 * a start that runs until the app exits, a second start that hands its action to a listener
 * already on the socket, a context build that throws, and a termination signal.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/runtime.h"
#include "framework/fake/fake_backend.h"
#include "main/app_config.h"
#include "shell/callers.h"
#include "main/instance_start.h"
#include "shell/product.h"
#include "main/single_instance.h"
#include "main/splash_page.h"
#include "main/termination.h"
#include "shell_fixture.h"

namespace tovan {
namespace {

using startup_testing::real_wait_limit;
using Variables = std::map<std::string, std::string>;

TEST(StartupPort, FollowsThePortRuleAndFallsBackToTheSharedPort)
{
    // Each case pairs a set of host variables with the port startup_studio_port must pick from
    // them.
    struct {
        Variables variables;
        std::uint16_t expected;
    } cases[] = {
        {{}, 4317},
        {{{"QMP_DESKTOP_SHELL_PORT", "  "}}, 4317},
        {{{"QMP_DESKTOP_SHELL_PORT", "5000"}}, 5000},
        {{{"QMP_DESKTOP_SHELL_PORT", " 5000\t"}}, 5000},
        {{{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "0"}, {"QMP_DESKTOP_SHELL_PORT", "5000"}}, 4317},
        {{{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}, {"QMP_DESKTOP_SHELL_PORT", "4317"}}, 4317},
        {{{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}}, 4317},
        {{{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}, {"QMP_DESKTOP_SHELL_PORT", "65536"}}, 4317},
        {{{"QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"}, {"QMP_DESKTOP_SHELL_PORT", "5\xff"}}, 4317},
    };
    // Per the cases: no port or a blank one gives 4317, and a port padded with spaces or tabs is
    // trimmed, so " 5000\t" gives 5000. A flag of "0" ignores the port. With the flag "1", a
    // missing port, 65536 (one past the 16-bit range) or a non-numeric value all fall back to
    // 4317.
    for (const auto& c : cases) {
        // The case's variables are printed with a failure so the failing case can be told apart.
        EXPECT_EQ(startup_studio_port(HostContext::fixed(c.variables, std::nullopt)), c.expected)
            << ::testing::PrintToString(c.variables);
    }
}

// The whole start on the fake backend, with the real compiled-in context.
class RunMain : public startup_testing::ShellTest {
protected:
    // fake only borrows the backend that make_backend handed to the application; it is cleared so
    // nothing later reads a pointer to a destroyed backend.
    ~RunMain() override { fake = nullptr; }

    // Builds one start's dependencies: the factories count their calls in context_builds and
    // backends_made, and the backend is a FakeBackend with the fixture's one monitor.
    StartupDeps deps()
    {
        StartupDeps deps;
        deps.build_context = [this] {
            context_builds.fetch_add(1);
            return build_app_context(splash_assets());
        };
        deps.make_backend = [this]() -> Result<std::unique_ptr<Backend>> {
            backends_made.fetch_add(1);
            auto backend = std::make_unique<FakeBackend>();
            // Taken before ownership moves into the Result, so tests can inspect the backend the
            // application then owns.
            fake = backend.get();
            backend->set_monitors({monitor});
            return std::unique_ptr<Backend>(std::move(backend));
        };
        deps.services = services;
        // Threads of the start outlive the run here, as in the program: real detached threads
        // on the real clock. None of them is woken once the test is over.
        deps.services.clock = &system_clock();
        // ASSERT_TRUE in a lambda only returns from the lambda, but a failed spawn is still
        // recorded against the test.
        deps.services.spawn_thread = [](const std::string& name, std::function<void()> body) {
            ASSERT_TRUE(spawn_detached_thread(name, std::move(body)).ok());
        };
        return deps;
    }

    // TMPDIR and USER are added on top of the caller's variables so the socket path the start uses
    // matches socket_path below.
    int run(std::vector<std::string> arguments, Variables variables, StartupDeps start)
    {
        variables["TMPDIR"] = folder.path().string();
        variables["USER"] = "tester";
        int code = run_main(arguments, HostContext::fixed(variables, std::nullopt), std::move(start));
        // The application and its fake are gone now.
        fake = nullptr;
        return code;
    }

    // Same folder, bundle identifier and user as run gives, so the path matches the one a start on
    // that port uses.
    std::filesystem::path socket_path(std::uint16_t port) const
    {
        return instance_socket_path(folder.path(), BUNDLE_IDENTIFIER, "tester", port);
    }

    // Connects without asking for anything, so the running listener queues no request.
    static bool can_connect(const std::filesystem::path& path)
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than sun_path keeps the last byte zero from the
        // value-initialised struct, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // Read by the tests to tell whether a start built its context or a backend.
    std::atomic<int> context_builds{0};
    std::atomic<int> backends_made{0};
};

TEST_F(RunMain, RunsTheApplicationOnTheChosenPortUntilItQuits)
{
    std::uint16_t registered_port = 0;
    std::string identifier;
    bool main_window = false;
    // Runs when the Studio starts: records what the app registered, then exits with 7, which
    // run_main returns.
    on_start_studio = [&](const AppHandle& app) {
        if (auto port = app.try_state<StudioPort>()) registered_port = port->value;
        identifier = app.config().identifier;
        main_window = app.get_window("main").has_value();
        app.exit(7);
    };
    int code = run({"/usr/bin/tovan"}, {{"QMP_DESKTOP_SHELL_PORT", "5000"}}, deps());

    EXPECT_EQ(code, 7);
    EXPECT_EQ(registered_port, 5000);
    EXPECT_EQ(identifier, BUNDLE_IDENTIFIER);
    EXPECT_TRUE(main_window);
    EXPECT_EQ(calls.studio_stops, 1) << "the exit event stops the Studio";
    // Port 5000 was chosen, so nothing was created at the 4317 path.
    EXPECT_FALSE(std::filesystem::exists(socket_path(4317)));
    EXPECT_TRUE(can_connect(socket_path(5000))) << "this start listens for later starts on its port";
}

TEST_F(RunMain, SecondStartHandsOverItsActionAndEndsWithZero)
{
    // A listener already on the 4317 socket plays the running instance, so this start must hand
    // over.
    InstanceListen running = listen_for_instances(socket_path(4317));
    ASSERT_TRUE(running.requests.has_value());

    int code = run({"/usr/bin/tovan", "--tovan-action=quick"}, {}, deps());

    EXPECT_EQ(code, 0);
    // The context is built once before the hand-over, but no backend is made.
    EXPECT_EQ(context_builds, 1);
    EXPECT_EQ(backends_made, 0) << "no application in a start that handed over";
    // The action goes over in a file named with the port.
    EXPECT_EQ(read_file(folder / "app.tovan.desktop.4317.action").value_or(""), "quick");
    // The running side must receive a request within the real wait limit.
    EXPECT_TRUE(running.requests->receive_for(real_wait_limit).has_value());
    running.requests->close();
    (void)signal_running_instance(socket_path(4317));
}

TEST_F(RunMain, ContextThatFailsEndsTheStartWith101)
{
    StartupDeps start = deps();
    // The builder throws. run_main ends with 101 before making a backend, writing the action file
    // or listening on the socket.
    start.build_context = []() -> AppContext { throw std::runtime_error("out of memory"); };
    int code = run({"/usr/bin/tovan", "--tovan-action=decisions"}, {}, std::move(start));
    EXPECT_EQ(code, 101);
    EXPECT_EQ(backends_made, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "app.tovan.desktop.4317.action"));
    // NobodyListens shows the failed start left no listener behind.
    EXPECT_EQ(signal_running_instance(socket_path(4317)), InstanceSignal::NobodyListens);
}

TEST_F(RunMain, TerminationSignalQuitsLikeTheQuitItem)
{
    StartupDeps start = deps();
    // on_built installs the signal handling on the built app. SIGTERM raised from the Studio start
    // then ends the run with 0 after one Studio stop.
    start.on_built = [](const AppHandle& app) { exit_on_termination_signals(app); };
    on_start_studio = [](const AppHandle&) { std::raise(SIGTERM); };
    int code = run({"/usr/bin/tovan"}, {}, std::move(start));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls.studio_starts, 1);
    EXPECT_EQ(calls.studio_stops, 1);
}

} // namespace
} // namespace tovan

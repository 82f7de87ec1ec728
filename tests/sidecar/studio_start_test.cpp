#include "sidecar/studio.h"
#include "shell/callers.h"

#include "base/file.h"
#include "base/http.h"
#include "sidecar/start_rules.h"
#include "sidecar/studio_identity.h"
#include "studio_app.h"
#include "test_support.h"
#include "../base/write_faults.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandinStudio;
using testing::StatusReport;
using testing::StudioApp;
using testing::TempFolder;
using testing::TestHost;

const std::string starting = "Starting the Tovan Studio…";

// A local desktop shell on a free port whose searches find the pinned Node.js and the stand-in.
struct LocalShell {
    TempFolder root;
    std::uint16_t port = testing::free_port();
    TestHost host{testing::local_studio_variables(root.path(), port)};

    StudioSettings settings() const
    {
        StudioSettings settings;
        settings.host = host.context();
        settings.executable_folder = std::nullopt;
        settings.node_system_folders = {};
        return settings;
    }
    fs::path data() const { return root.path() / "data"; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    // Runs the stand-in with these switches as the Studio's Node.js.
    void use_switches(const std::vector<EnvironmentChange>& switches)
    {
        auto wrapper = root.path() / "bin" / "node";
        testing::write_node_wrapper(wrapper, switches);
        host.set("QMP_NODE", wrapper.string());
    }
};

std::vector<std::string> file_words(const fs::path& path, char separator)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, separator)) words.push_back(word);
    return words;
}

// The lines the stand-in prints for STANDIN_LOG_LINES=count, from `first` on.
std::string standin_log_lines(int first, int count)
{
    std::string lines;
    for (int i = first; i <= count; ++i) {
        if (i > first) lines += '\n';
        lines += "stand-in log line " + std::to_string(i) + " of " + std::to_string(count);
    }
    return lines;
}

// Children of this test whose command line holds "--port <port>".
std::vector<pid_t> studio_children(std::uint16_t port)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto after_name = line.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(line.substr(after_name + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid()) continue;
        auto arguments = file_words(entry.path() / "cmdline", '\0');
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "--port" && arguments[i + 1] == std::to_string(port)) found.push_back(std::stoi(name));
        }
    }
    return found;
}

TEST(StudioStart, AttachesToVerifiedStudioWithoutStartingOne)
{
    LocalShell shell;
    auto standin =
        StandinStudio::start(shell.port, shell.data(), {EnvironmentChange::set("STANDIN_LAUNCH_TOKEN", "00ff7e")});
    ASSERT_TRUE(standin);
    StudioApp app(shell.root.path(), shell.settings());

    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.navigations(), std::vector<std::string>{shell.origin() + "?launch=00ff7e"});
    EXPECT_TRUE(app.statuses().empty());
    EXPECT_FALSE(app.held_child());
    EXPECT_EQ(studio_port_of(app.handle()), shell.port);
    EXPECT_TRUE(standin->running());
}

TEST(StudioStart, PortRuleRefusalIsShownAndNothingStarts)
{
    const std::string needs_variable =
        "A local desktop shell needs QMP_DESKTOP_SHELL_PORT set to a free port other than 4317. Nothing was started.";
    const std::string needs_range = "A local desktop shell needs a port from 1 to 65535 other than 4317, so it does "
                                    "not take the shared Studio. Nothing was started.";
    struct Case {
        std::optional<std::string> port_text;
        std::string refusal;
    } cases[] = {
        {std::nullopt, needs_variable}, {"  ", needs_variable}, {"4317", needs_range}, {"0", needs_range},
        {"+5000", needs_range},
    };
    for (const auto& c : cases) {
        LocalShell shell;
        auto variables = testing::local_studio_variables(shell.root.path(), shell.port);
        variables["QMP_FLAG_LOCAL_DESKTOP_SHELL"] = "1";
        variables.erase("QMP_DESKTOP_SHELL_PORT");
        if (c.port_text) variables["QMP_DESKTOP_SHELL_PORT"] = *c.port_text;
        shell.host = TestHost(variables);
        StudioApp app(shell.root.path(), shell.settings());

        ASSERT_TRUE(app.start_and_finish());
        EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{c.refusal, true}})) << c.port_text.value_or("(unset)");
        EXPECT_EQ(studio_port_of(app.handle()), 0);
        EXPECT_TRUE(app.navigations().empty());
    }
}

// A splash page that finished loading after the start's error was sent shows it again.
TEST(StudioStart, LatestStatusIsShownAgain)
{
    LocalShell shell;
    auto variables = testing::local_studio_variables(shell.root.path(), shell.port);
    variables["QMP_DESKTOP_SHELL_PORT"] = "4317";
    shell.host = TestHost(variables);
    StudioApp app(shell.root.path(), shell.settings());

    ASSERT_TRUE(app.start_and_finish());
    ASSERT_EQ(app.statuses().size(), 1u);
    const StatusReport refusal = app.statuses().front();
    EXPECT_TRUE(refusal.is_error);

    replay_studio_status(app.handle());
    app.pump_until([&] { return app.statuses().size() == 2; });
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{refusal, refusal}));

    // Forgotten (as a new start does), nothing is shown again.
    app.state().forget_status();
    replay_studio_status(app.handle());
    app.fake().pump();
    EXPECT_EQ(app.statuses().size(), 2u);
}

TEST(StudioStart, SharedModeTakesTheSharedPortAndTheFirstPortStays)
{
    LocalShell shell;
    shell.host.set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "0");
    shell.host.set("QMP_DESKTOP_SHELL_PORT", "5000");
    // No Node.js can be found, so whatever answers on 4317 nothing is started there.
    shell.host.set("QMP_NODE", "");
    StudioApp app(shell.root.path(), shell.settings());

    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(studio_port_of(app.handle()), SHARED_STUDIO_PORT);
    ASSERT_EQ(app.statuses().size(), 1u);
    EXPECT_TRUE(app.statuses()[0].is_error);

    auto standin = StandinStudio::start(shell.port, shell.data());
    ASSERT_TRUE(standin);
    shell.host.set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "1");
    shell.host.set("QMP_DESKTOP_SHELL_PORT", std::to_string(shell.port));
    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(studio_port_of(app.handle()), SHARED_STUDIO_PORT);
}

TEST(StudioStart, ForeignProgramOnThePortIsReportedAndLeftAlone)
{
    LocalShell shell;
    auto standin =
        StandinStudio::start(shell.port, shell.data(), {EnvironmentChange::set("STANDIN_MODE", "wrong-proof")});
    ASSERT_TRUE(standin);
    StudioApp app(shell.root.path(), shell.settings());

    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{port_conflict_message(shell.port, false), true}}));
    EXPECT_TRUE(app.navigations().empty());
    EXPECT_FALSE(app.held_child());
    EXPECT_TRUE(standin->running());
    EXPECT_TRUE(LoopbackConnection::connect(shell.port, 2s).ok());
}

// Variables the Studio must not inherit; set in this process for one test and removed after.
class InheritedVariables {
public:
    InheritedVariables()
    {
        for (const char* name : names) ::setenv(name, "1", 1);
    }
    ~InheritedVariables()
    {
        for (const char* name : names) ::unsetenv(name);
    }
    InheritedVariables(const InheritedVariables&) = delete;
    InheritedVariables& operator=(const InheritedVariables&) = delete;

    static constexpr const char* names[] = {"QMP_DOCKER_BIND", "QMP_CLOUD_DAEMON", "QMP_LISTEN_FD"};
};

TEST(StudioStart, StartsTheStudioAndLoadsItsPage)
{
    InheritedVariables inherited;
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());

    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}}));
    ASSERT_EQ(app.navigations().size(), 1u);
    EXPECT_TRUE(std::regex_match(app.navigations()[0], std::regex(shell.origin() + "\\?launch=[0-9a-f]{32}")))
        << app.navigations()[0];
    auto pid = app.held_child();
    ASSERT_TRUE(pid);

    auto proc = fs::path("/proc") / std::to_string(*pid);
    auto entry = fs::path(testing::required_environment("TOVAN_STANDIN_STUDIO"));
    EXPECT_EQ(file_words(proc / "cmdline", '\0'),
              (std::vector<std::string>{testing::required_environment("TOVAN_NODE"), entry.string(), "app", "--port",
                                        std::to_string(shell.port), "--host", "127.0.0.1"}));
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), shell.root.path() / "workspace");
    auto environment = file_words(proc / "environ", '\0');
    auto has = [&](const std::string& entry_text) {
        return std::find(environment.begin(), environment.end(), entry_text) != environment.end();
    };
    EXPECT_TRUE(has("QMP_STOP_ON_STDIN_EOF=1"));
    EXPECT_TRUE(has("QMP_DESKTOP_VERSION=1.2.3"));
    EXPECT_TRUE(has("QMP_DATA_DIR=" + shell.data().string()));
    for (const char* name : InheritedVariables::names) EXPECT_FALSE(has(std::string(name) + "=1")) << name;

    auto log = read_file(app.log_path());
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log->find("stand-in: listening on 127.0.0.1:" + std::to_string(shell.port)), std::string::npos);
}

// The log may hold what the Studio prints (tokens, paths, the user's text): it and its folder are
// the user's alone whatever the umask, also when an earlier start left them open to others.
TEST(StudioStart, TheLogAndItsFolderArePrivate)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());
    const fs::path log = app.log_path();
    fs::create_directories(log.parent_path());
    testing::write_file(log, "an earlier start's output\n");
    ASSERT_EQ(::chmod(log.parent_path().c_str(), 0775), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0664), 0);
    {
        ScopedUmask group_writable(002);
        ASSERT_TRUE(app.start_and_finish());
    }
    EXPECT_EQ(app.navigations().size(), 1u) << "the Studio page was not loaded";
    EXPECT_EQ(mode_of(log.parent_path()), 0700);
    EXPECT_EQ(mode_of(log), 0600);
    Result<std::string> text = read_file(log);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("an earlier start's output"), std::string::npos);
    EXPECT_NE(text->find("stand-in: listening on 127.0.0.1:" + std::to_string(shell.port)), std::string::npos);
}

// A link at the log's name is not followed: the Studio starts without a log, and the shell says why.
TEST(StudioStart, ALinkAtTheLogsNameIsNotFollowed)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());
    const fs::path log = app.log_path();
    const fs::path elsewhere = shell.root.path() / "elsewhere.txt";
    testing::write_file(elsewhere, "not the Studio's\n");
    fs::create_directories(log.parent_path());
    fs::create_symlink(elsewhere, log);

    ::testing::internal::CaptureStderr();
    bool finished = app.start_and_finish();
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_EQ(app.navigations().size(), 1u) << "the Studio page was not loaded";
    EXPECT_EQ(read_file(elsewhere).value_or(""), "not the Studio's\n");
    EXPECT_TRUE(path_is_symlink(log));
    EXPECT_NE(said.find("Tovan: the Studio's output is not kept: \"" + log.string() + "\" is a symbolic link\n"),
              std::string::npos)
        << said;
}

TEST(StudioStart, ChildThatEndsWhileStartingIsReportedWithItsLog)
{
    struct Case {
        std::string exit_how;
        std::string detail;
    } cases[] = {
        {"1", "It closed (exit status: 1)."},
        {"0", "It closed before it was ready."},
        {"SIGKILL", "It closed (signal: 9 (SIGKILL))."},
    };
    for (const auto& c : cases) {
        LocalShell shell;
        shell.use_switches({EnvironmentChange::set("STANDIN_MODE", "exit-at-once:" + c.exit_how),
                            EnvironmentChange::set("STANDIN_LOG_LINES", "20")});
        StudioApp app(shell.root.path(), shell.settings());

        ASSERT_TRUE(app.start_and_finish());
        auto message = "The Tovan Studio stopped while starting. " + c.detail +
                       " Press Try again. Log: " + app.log_path().string() + ".\n\n" + standin_log_lines(9, 20);
        EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}, {message, true}})) << c.exit_how;
        EXPECT_FALSE(app.held_child());
        EXPECT_TRUE(app.navigations().empty());
    }
}

TEST(StudioStart, ChildThatNeverProvesItselfIsStoppedAfterNinetySeconds)
{
    LocalShell shell;
    shell.use_switches({EnvironmentChange::set("STANDIN_MODE", "ignore-stdin"),
                        EnvironmentChange::set("STANDIN_DELAY_MS", "600000"),
                        EnvironmentChange::set("STANDIN_LOG_LINES", "3")});
    auto record = shell.root.path() / "kill-record";
    auto kill_tool = shell.root.path() / "bin" / "kill";
    testing::write_recording_kill(kill_tool, record);
    ManualClock clock;
    auto settings = shell.settings();
    settings.clock = &clock;
    settings.kill_program = kill_tool.string();
    StudioApp app(shell.root.path(), settings);

    start_studio(app.handle());
    std::optional<Instant> wait_started;
    std::optional<Instant> kill_seen;
    std::vector<pid_t> child;
    auto starting_runs = [&] { return app.state().STUDIO_STARTING.load(); };
    for (;;) {
        ASSERT_TRUE(app.pump_until([&] { return clock.sleepers() > 0 || !starting_runs(); }));
        // The kill may be the start's last step, with no sleep after it: look before leaving.
        if (!kill_seen && fs::exists(record)) kill_seen = clock.now();
        if (!starting_runs()) break;
        if (!wait_started) {
            wait_started = clock.now();
            child = studio_children(shell.port);
        }
        clock.advance(50ms);
    }
    ASSERT_TRUE(app.finish(0));

    auto message = "The Tovan Studio did not answer on 127.0.0.1:" + std::to_string(shell.port) +
                   " within 90 seconds. Log: " + app.log_path().string() + ".\n\n" + standin_log_lines(1, 3);
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}, {message, true}}));
    // 90 s of waiting, then 2 s for the Studio to stop after its standard input ended.
    ASSERT_TRUE(wait_started && kill_seen);
    EXPECT_GE(*kill_seen - *wait_started, 92s);
    EXPECT_LT(*kill_seen - *wait_started, 92s + 250ms);
    ASSERT_EQ(child.size(), 1u);
    auto kill_run = testing::read_kill_record(record);
    ASSERT_TRUE(kill_run);
    EXPECT_EQ(kill_run->arguments, (std::vector<std::string>{"-TERM", std::to_string(child[0])}));
    EXPECT_TRUE(testing::reaped(child[0]));
    EXPECT_FALSE(app.held_child());
}

// A program on 127.0.0.1 that accepts connections and never proves anything; it counts the
// connections made to it and can be taken off the port and put back.
class CountingListener {
public:
    explicit CountingListener(std::uint16_t port) : m_port(port) {}

    bool open()
    {
        m_socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int reuse = 1;
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_socket.get(), 64) == 0;
    }
    void close()
    {
        accept_waiting();
        m_socket.reset();
    }
    bool is_open() const { return m_socket.valid(); }
    // Takes the connections the system has completed meanwhile; answers the count so far.
    int accept_waiting()
    {
        while (m_socket) {
            Fd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) break;
            ++m_connections;
        }
        return m_connections;
    }

private:
    std::uint16_t m_port;
    Fd m_socket;
    int m_connections = 0;
};

TEST(StudioStart, TwentiethForeignAnswerWhileWaitingIsAPortConflict)
{
    LocalShell shell;
    // A child that runs without ever listening, so that only the program below answers.
    shell.use_switches({EnvironmentChange::set("STANDIN_DELAY_MS", "600000")});
    ManualClock clock;
    auto settings = shell.settings();
    settings.clock = &clock;
    StudioApp app(shell.root.path(), settings);
    CountingListener other(shell.port);

    start_studio(app.handle());
    std::vector<pid_t> child;
    bool paused = false;
    int passes_off_port = 0;
    for (;;) {
        ASSERT_TRUE(app.pump_until([&] { return clock.sleepers() > 0 || !app.state().STUDIO_STARTING.load(); }));
        if (!app.state().STUDIO_STARTING.load()) break;
        if (child.empty()) {
            // The child has just been started and probed once.
            child = studio_children(shell.port);
            ASSERT_TRUE(other.open());
        } else if (!paused && other.accept_waiting() == 10) {
            // Foreign answers count over the whole wait, not only in a row.
            other.close();
            paused = true;
        } else if (paused && !other.is_open() && ++passes_off_port == 3) {
            ASSERT_TRUE(other.open());
        }
        clock.advance(250ms);
    }
    ASSERT_TRUE(app.finish(0));

    EXPECT_EQ(other.accept_waiting(), 20);
    EXPECT_EQ(app.statuses(),
              (std::vector<StatusReport>{
                  {starting, false},
                  {port_conflict_message(shell.port, false) + " Log: " + app.log_path().string() + ".", true}}));
    ASSERT_EQ(child.size(), 1u);
    EXPECT_TRUE(testing::reaped(child[0]));
    EXPECT_FALSE(app.held_child());
}

TEST(StudioStart, SecondStartWhileOneRunsIsIgnored)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());

    // The first start cannot report "Starting" until the main loop runs, so it still runs when
    // the second arrives.
    start_studio(app.handle());
    start_studio(app.handle());
    ASSERT_TRUE(app.finish(0));
    auto first_child = app.held_child();
    ASSERT_TRUE(first_child);
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}}));
    EXPECT_EQ(app.navigations().size(), 1u);
    EXPECT_EQ(studio_children(shell.port), std::vector<pid_t>{*first_child});

    // Once it has ended, a new start runs and attaches to the Studio it left.
    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.statuses().size(), 1u);
    EXPECT_EQ(app.navigations().size(), 2u);
    EXPECT_EQ(app.held_child(), first_child);
}

TEST(StudioStart, StudioChildThatDiedIsReplacedOnTheNextStart)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());
    ASSERT_TRUE(app.start_and_finish());
    auto first_child = app.held_child();
    ASSERT_TRUE(first_child);

    ASSERT_EQ(::kill(*first_child, SIGKILL), 0);
    ASSERT_TRUE(app.pump_until([&] { return !LoopbackConnection::connect(shell.port, 200ms).ok(); }));
    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}, {starting, false}}));
    EXPECT_EQ(app.navigations().size(), 2u);
    auto second_child = app.held_child();
    ASSERT_TRUE(second_child);
    EXPECT_NE(second_child, first_child);
    EXPECT_TRUE(testing::reaped(*first_child));
}

// Puts a child into StudioProcess as if an earlier start had stored it, with a standard-input
// pipe that the shell holds; answers its process id.
std::optional<pid_t> hold_child(const StudioApp& app, const std::string& program, std::vector<std::string> arguments)
{
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.input = StandardInput::Pipe;
    auto child = Process::spawn(options);
    if (!child.ok()) {
        ADD_FAILURE() << "could not start " << program << ": " << child.error();
        return std::nullopt;
    }
    pid_t pid = child->pid();
    app.handle().try_state<StudioProcess>()->with_child(
        [&](std::optional<Process>& held) { held = std::move(child).value(); });
    return pid;
}

// A replaced child that is still there, running or as a zombie, fails the test and is cleaned up.
void expect_replaced_child_gone(pid_t pid)
{
    auto state = testing::process_state(pid);
    EXPECT_EQ(state, std::nullopt) << "the replaced child " << pid << " is still there in state "
                                   << state.value_or('?');
    if (!state) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(StudioStart, RunningChildThatIsReplacedIsReaped)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());
    // Like the Studio, it stops once its input ends.
    auto old_child = hold_child(app, "cat", {});
    ASSERT_TRUE(old_child);

    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.navigations().size(), 1u);
    auto new_child = app.held_child();
    ASSERT_TRUE(new_child);
    EXPECT_NE(new_child, old_child);
    app.pump_until([&] { return !testing::process_state(*old_child); }, 10s);
    expect_replaced_child_gone(*old_child);
}

// Lets nothing wait on a manual clock that is about to go away, also when a test ends early: the
// clock is moved on while anything sleeps on it, then the held child is stopped on the real clock.
class ManualClockCleanup {
public:
    ManualClockCleanup(ManualClock& clock, StudioApp& app) : m_clock(clock), m_app(app) {}
    ~ManualClockCleanup()
    {
        for (int step = 0; step < 600 && m_clock.wait_for_sleepers(1, 200ms); ++step) m_clock.advance(100ms);
        m_app.pump_until([&] { return !m_app.state().STUDIO_STARTING.load(); });
        auto held = m_app.handle().try_state<StudioProcess>()->with_child(
            [](std::optional<Process>& child) { return std::exchange(child, std::nullopt); });
        if (held) stop_studio_child(*held, 5);
    }
    ManualClockCleanup(const ManualClockCleanup&) = delete;
    ManualClockCleanup& operator=(const ManualClockCleanup&) = delete;

private:
    ManualClock& m_clock;
    StudioApp& m_app;
};

TEST(StudioStart, ReplacedChildThatIgnoresItsInputIsStoppedAfterTheStartAndBeforeExit)
{
    LocalShell shell;
    auto record = shell.root.path() / "kill-record";
    auto kill_tool = shell.root.path() / "bin" / "kill";
    testing::write_recording_kill(kill_tool, record);
    ManualClock clock;
    auto settings = shell.settings();
    settings.clock = &clock;
    settings.kill_program = kill_tool.string();
    StudioApp app(shell.root.path(), settings);
    ManualClockCleanup cleanup(clock, app);
    auto old_child = hold_child(app, "sleep", {"30"});
    ASSERT_TRUE(old_child);

    start_studio(app.handle());
    auto starting_runs = [&] { return app.state().STUDIO_STARTING.load(); };
    while (starting_runs()) {
        ASSERT_TRUE(app.pump_until([&] { return clock.sleepers() > 0 || !starting_runs(); }));
        if (starting_runs()) clock.advance(50ms);
    }
    ASSERT_TRUE(app.finish(0));
    EXPECT_EQ(app.navigations().size(), 1u);
    auto old_state = testing::process_state(*old_child);
    EXPECT_TRUE(old_state && *old_state != 'Z') << "the start waited for the replaced child";
    EXPECT_FALSE(fs::exists(record)) << "TERM was sent before the replaced child had its grace";

    // The new child is stopped on the real clock, so that the manual one cannot outrun its grace.
    auto new_child = app.handle().try_state<StudioProcess>()->with_child(
        [](std::optional<Process>& held) { return std::exchange(held, std::nullopt); });
    ASSERT_TRUE(new_child);
    stop_studio_child(*new_child, 5);

    // The exit waits for the replaced child: past its grace "kill -TERM" ends it, and it is reaped.
    std::atomic<bool> exited{false};
    std::thread exit_thread([&] {
        stop_studio_on_exit(app.handle());
        exited = true;
    });
    auto real_deadline = std::chrono::steady_clock::now() + 20s;
    while (!exited && std::chrono::steady_clock::now() < real_deadline) {
        if (clock.wait_for_sleepers(1, 100ms)) clock.advance(100ms);
    }
    EXPECT_TRUE(exited) << "the exit did not end within 20 s";
    // Every wait of the stop sequence ends once the clock moves far enough.
    while (!exited) {
        if (clock.wait_for_sleepers(1, 100ms)) clock.advance(1s);
    }
    exit_thread.join();
    expect_replaced_child_gone(*old_child);
    auto kill_run = testing::read_kill_record(record);
    ASSERT_TRUE(kill_run);
    EXPECT_EQ(kill_run->arguments, (std::vector<std::string>{"-TERM", std::to_string(*old_child)}));
}

// A child that never answers its probes, or answers one byte at a time, cannot hold the start:
// every probe ends within its time-outs, the 90 s limit ends the wait, the flag is cleared, and
// "Try again" starts afresh.
TEST(StudioStart, StudioThatNeverAnswersOrTricklesEndsTheStartWithinItsLimit)
{
    struct Case {
        const char* name;
        std::vector<EnvironmentChange> switches;
    } cases[] = {
        {"never answers", {EnvironmentChange::set("STANDIN_MODE", "never-answer")}},
        {"trickles", {EnvironmentChange::set("STANDIN_TRICKLE_MS", "200")}},
    };
    for (const auto& c : cases) {
        LocalShell shell;
        shell.use_switches(c.switches);
        ManualClock clock;
        auto settings = shell.settings();
        settings.clock = &clock;
        StudioApp app(shell.root.path(), settings);
        ManualClockCleanup cleanup(clock, app);

        start_studio(app.handle());
        auto starting_runs = [&] { return app.state().STUDIO_STARTING.load(); };
        auto real_deadline = std::chrono::steady_clock::now() + 60s;
        // Time moves in large steps only once the child listens, so that its answers are probed.
        auto listens = [&] { return fs::exists(studio_identity_path(shell.data(), shell.port)); };
        // The child binds its port a moment before it writes its identity file. The clock stands
        // still in between: on a busy machine that moment would otherwise pass for seconds of
        // answers from another program, which end the start as a port conflict.
        auto bound_without_identity = [&] { return !listens() && LoopbackConnection::connect(shell.port, 200ms).ok(); };
        while (starting_runs() && std::chrono::steady_clock::now() < real_deadline) {
            app.fake().pump_until([&] { return clock.sleepers() > 0 || !starting_runs(); }, 1s);
            if (clock.sleepers() > 0 && !bound_without_identity()) clock.advance(listens() ? 30s : 250ms);
        }
        ASSERT_FALSE(starting_runs()) << c.name << ": the start still runs after 60 s";
        ASSERT_TRUE(app.finish(0)) << c.name;
        auto statuses = app.statuses();
        ASSERT_EQ(statuses.size(), 2u) << c.name;
        auto limit_sentence =
            "The Tovan Studio did not answer on 127.0.0.1:" + std::to_string(shell.port) + " within 90 seconds.";
        EXPECT_TRUE(statuses[1].message.starts_with(limit_sentence)) << c.name << ": " << statuses[1].message;
        EXPECT_TRUE(statuses[1].is_error) << c.name;
        EXPECT_TRUE(studio_children(shell.port).empty()) << c.name;

        // Try again runs a new start (one that fails at once here).
        shell.host.set("QMP_NODE", "");
        ASSERT_TRUE(app.start_and_finish()) << c.name;
        EXPECT_EQ(app.statuses().size(), 3u) << c.name;
    }
}

// An exception in the start thread ends the start like a failure: the child it started is stopped
// and reaped, the flag is cleared, one error is shown, and "Try again" works.
TEST(StudioStart, ExceptionInTheStartStopsTheChildAndClearsTheFlag)
{
    LocalShell shell;
    // A child that never listens, so that the start keeps waiting for it.
    shell.use_switches({EnvironmentChange::set("STANDIN_DELAY_MS", "600000")});
    auto fail_reads = std::make_shared<std::atomic<bool>>(false);
    auto settings = shell.settings();
    auto plain = settings.host;
    settings.host.variable = [plain, fail_reads](const std::string& name) -> std::optional<std::string> {
        if (*fail_reads && name == "QMP_DATA_DIR") throw std::runtime_error("the environment could not be read");
        return plain.variable(name);
    };
    StudioApp app(shell.root.path(), settings);

    start_studio(app.handle());
    std::vector<pid_t> child;
    ASSERT_TRUE(app.pump_until([&] {
        child = studio_children(shell.port);
        return !child.empty();
    }));
    *fail_reads = true;
    ASSERT_TRUE(app.finish(0));
    EXPECT_EQ(app.statuses(),
              (std::vector<StatusReport>{
                  {starting, false}, {"Could not start the Tovan Studio: the environment could not be read", true}}));
    ASSERT_EQ(child.size(), 1u);
    EXPECT_TRUE(testing::reaped(child[0]));
    EXPECT_FALSE(app.held_child());

    *fail_reads = false;
    shell.use_switches({});
    ASSERT_TRUE(app.start_and_finish());
    EXPECT_EQ(app.navigations().size(), 1u);
}

// A quit while the start waits for its child stops that child with the exit's steps (here past
// the end of its input, with "kill -TERM"); the start then ends without a word.
TEST(StudioStart, QuitWhileTheChildIsStartingStopsIt)
{
    LocalShell shell;
    shell.use_switches(
        {EnvironmentChange::set("STANDIN_MODE", "ignore-stdin"), EnvironmentChange::set("STANDIN_DELAY_MS", "600000")});
    auto record = shell.root.path() / "kill-record";
    auto kill_tool = shell.root.path() / "bin" / "kill";
    testing::write_recording_kill(kill_tool, record);
    auto settings = shell.settings();
    settings.kill_program = kill_tool.string();
    StudioApp app(shell.root.path(), settings);

    start_studio(app.handle());
    std::vector<pid_t> child;
    ASSERT_TRUE(app.pump_until([&] {
        child = studio_children(shell.port);
        return !child.empty();
    }));
    stop_studio_on_exit(app.handle());
    ASSERT_EQ(child.size(), 1u);
    EXPECT_TRUE(testing::reaped(child[0]));
    auto kill_run = testing::read_kill_record(record);
    ASSERT_TRUE(kill_run);
    EXPECT_EQ(kill_run->arguments, (std::vector<std::string>{"-TERM", std::to_string(child[0])}));

    ASSERT_TRUE(app.pump_until([&] { return !app.state().STUDIO_STARTING.load(); }));
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}}));
    // Once the quit has begun nothing is started any more.
    start_studio(app.handle());
    ASSERT_TRUE(app.pump_until([&] { return !app.state().STUDIO_STARTING.load(); }));
    EXPECT_TRUE(studio_children(shell.port).empty());
    EXPECT_FALSE(app.held_child());
}

// "Starting…" belongs to a start under way: a splash page that loads after the start ended does
// not show it again.
TEST(StudioStart, StartingIsNotShownAgainOnceTheStartHasEnded)
{
    LocalShell shell;
    StudioApp app(shell.root.path(), shell.settings());
    ASSERT_TRUE(app.start_and_finish());
    ASSERT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}}));

    replay_studio_status(app.handle());
    app.fake().pump();
    EXPECT_EQ(app.statuses(), (std::vector<StatusReport>{{starting, false}}));
}

} // namespace
} // namespace tovan

// The polkit local authentication against the real polkitd, in a private mount namespace with a
// system bus of its own, checked as a test user whose password a text agent on a
// pseudo-terminal types (polkit_namespace.sh sets it up; root is always authorised, so the
// check runs as that user); and against a fake authority on a private bus, for the authorities
// that do not answer as they should.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "../../base/scratch_folder.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"
#include "fake_services_bus.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ToolRun {
    std::optional<ExitStatus> status;
    std::string output;
};

ToolRun run(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds limit,
            const std::vector<EnvironmentChange>& environment = {})
{
    Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ProcessOptions options;
    options.program = argv[0];
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.environment = environment;
    options.output = &output;
    ToolRun result;
    Result<Process> process = Process::spawn(options);
    if (!process) return result;
    Result<std::optional<ExitStatus>> ended = process->wait_until(std::chrono::steady_clock::now() + limit);
    if (!ended || !*ended) {
        (void)process->kill(SIGKILL);
        (void)process->wait_until(std::chrono::steady_clock::now() + 10s);
    } else {
        result.status = **ended;
    }
    result.output = read_file(log).value_or("");
    return result;
}

std::string last_line(std::string text)
{
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// The text after "<prefix>" on the first line that starts with it.
std::string line_after(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return "(no such line)";
}

const fs::perms readable_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
const fs::perms readable_program = readable_folder;
const fs::perms readable_file =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

class PolkitIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "A private mount namespace and a test user need root.";
        ToolRun probe = run({"unshare", "-m", "--propagation", "private", "true"}, folder / "unshare.log", 10s);
        if (!probe.status || !probe.status->success())
            GTEST_SKIP() << "This machine cannot make a private mount namespace: " << probe.output;
        if (!fs::exists("/usr/lib/polkit-1/polkitd") || ::access("/usr/bin/pkttyagent", X_OK) != 0)
            GTEST_SKIP() << "polkitd and pkttyagent are not installed (scripts/install-deps installs them).";
        copy_tools();
    }

    // The test user may not be able to read the checkout or the build (a clone under a private
    // folder such as /root), so what it runs is copied into a folder it can read, and so are the
    // sanitizers' suppression files that the environment names.
    void copy_tools()
    {
        fs::permissions(folder.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        fs::create_directories(tools);
        fs::permissions(tools, readable_folder);
        std::string source = std::string(TOVAN_TEST_SOURCE_DIR) + "/tests/platform/linux/";
        fs::copy_file(TOVAN_POLKIT_PROBE, tools / "polkit_probe");
        fs::permissions(tools / "polkit_probe", readable_program);
        fs::copy_file(source + "polkit_agent.py", tools / "polkit_agent.py");
        fs::permissions(tools / "polkit_agent.py", readable_file);
        for (const char* name : {"LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            if (value == nullptr) continue;
            environment.push_back(EnvironmentChange::set(name, readable_sanitizer_options(name, value)));
        }
    }

    std::string readable_sanitizer_options(const std::string& name, std::string options)
    {
        const std::string key = "suppressions=";
        std::size_t at = options.find(key);
        if (at == std::string::npos) return options;
        std::size_t end = options.find(':', at);
        std::string file =
            options.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        fs::path copy = tools / (name + ".supp");
        std::error_code ignored;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ignored);
        fs::permissions(copy, readable_file, ignored);
        return options.replace(at + key.size(), file.size(), copy.string());
    }

    // What the scenario printed, from a fresh namespace.
    std::string scenario(const std::string& name)
    {
        fs::path work = folder / name;
        fs::create_directories(work);
        fs::permissions(work, readable_folder);
        std::string source = std::string(TOVAN_TEST_SOURCE_DIR) + "/tests/platform/linux/";
        ToolRun done = run({"unshare", "-m", "--propagation", "private", "sh", source + "polkit_namespace.sh",
                            work.string(), TOVAN_POLKIT_POLICY_FILE, (tools / "polkit_probe").string(),
                            (tools / "polkit_agent.py").string(), name},
                           folder / (name + ".log"), 90s, environment);
        EXPECT_TRUE(done.status && done.status->success()) << name << ": " << done.output;
        return done.output;
    }

    ScratchFolder folder;
    fs::path tools = folder / "tools";
    std::vector<EnvironmentChange> environment;
};

TEST_F(PolkitIntegration, AnswersOfTheRealAuthority)
{
    struct Case {
        std::string scenario;
        std::string answer;
    } cases[] = {
        {"no-bus", "none"},  {"method", "password"},     {"right", "passed"},
        {"wrong", "failed"}, {"withdrawn", "cancelled"},
    };
    for (const Case& c : cases) EXPECT_EQ(last_line(scenario(c.scenario)), c.answer) << c.scenario;
}

// The authority takes the reason only from trusted callers, so an ordinary user's agent shows the
// action's fixed message: the reason is on screen in a window of the process's own while the
// agent asks, and gone once the check has ended.
TEST_F(PolkitIntegration, AnOrdinaryUserSeesTheReasonWhileTheAgentAsks)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/install-deps installs them).";
    std::string output = scenario("reason");
    EXPECT_EQ(line_after(output, "seen: "), "Tovan is trying to confirm \u201cShip it\u201d.") << output;
    EXPECT_EQ(line_after(output, "after: "), "0") << output;
    EXPECT_EQ(last_line(output), "passed") << output;
}

// The method as the probe answers it with the system bus at `address`.
std::string method_on(const std::string& address, const fs::path& log, std::chrono::milliseconds* took = nullptr)
{
    auto started = std::chrono::steady_clock::now();
    ToolRun done =
        run({TOVAN_POLKIT_PROBE, "method"}, log, 30s, {EnvironmentChange::set("DBUS_SYSTEM_BUS_ADDRESS", address)});
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(done.status && done.status->success()) << done.output;
    return last_line(done.output);
}

// "none" means that nothing here could ever check the user; an authority that is there but
// slow, silent or failing is a failure, so that a decision never passes because of it.
TEST(PolkitMethod, OnlyAMissingBusOrAuthorityIsNone)
{
    ScratchFolder folder;
    const fs::path script = fs::path(TOVAN_TEST_SOURCE_DIR) / "tests/e2e/fake_desktop_services.py";
    struct Case {
        std::string name;
        std::optional<std::string> running;     // the fake authority's answer, when it runs
        std::optional<std::string> activatable; // ... when the bus starts it on demand
        std::string method;
    } cases[] = {
        {"answering", "yes", std::nullopt, "password"}, {"startable", std::nullopt, "yes", "password"},
        {"slow", "slow", std::nullopt, "failed"},       {"silent", "silent", std::nullopt, "failed"},
        {"erroring", "error", std::nullopt, "failed"},  {"absent", std::nullopt, std::nullopt, "none"},
    };
    for (const Case& c : cases) {
        testing::FakeServicesBus bus(folder / c.name, script);
        if (c.running) bus.start_service({"polkit", *c.running});
        if (c.activatable) bus.install_service("org.freedesktop.PolicyKit1", {"polkit", *c.activatable});
        std::chrono::milliseconds took{};
        EXPECT_EQ(method_on(bus.address(), folder / (c.name + ".log"), &took), c.method) << c.name;
        // The probe is bounded as a whole, however the authority behaves.
        EXPECT_LT(took, 6s) << c.name;
    }

    // No bus at the address at all, and a bus that accepts the connection but never speaks.
    EXPECT_EQ(method_on("unix:path=" + (folder / "nothing-here").string(), folder / "no-bus.log"), "none");
    Fd mute(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "mute").string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(mute.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mute.get(), 4), 0);
    std::chrono::milliseconds took{};
    EXPECT_EQ(method_on("unix:path=" + path, folder / "mute.log", &took), "failed");
    EXPECT_LT(took, 6s);
}

} // namespace
} // namespace tovan

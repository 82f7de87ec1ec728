// The polkit local authentication against the real polkitd, in a private mount namespace with a
// system bus of its own, checked as a test user whose password a text agent on a
// pseudo-terminal types (polkit_namespace.sh sets it up; root is always authorised, so the
// check runs as that user).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "../../base/scratch_folder.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

struct ToolRun {
    std::optional<ExitStatus> status;
    std::string output;
};

ToolRun run(const std::vector<std::string>& argv, const std::filesystem::path& log, std::chrono::seconds limit)
{
    Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ProcessOptions options;
    options.program = argv[0];
    options.arguments.assign(argv.begin() + 1, argv.end());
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

class PolkitIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "A private mount namespace and a test user need root.";
        ToolRun probe = run({"unshare", "-m", "--propagation", "private", "true"}, folder / "unshare.log", 10s);
        if (!probe.status || !probe.status->success())
            GTEST_SKIP() << "This machine cannot make a private mount namespace: " << probe.output;
        if (!std::filesystem::exists("/usr/lib/polkit-1/polkitd") || ::access("/usr/bin/pkttyagent", X_OK) != 0)
            GTEST_SKIP() << "polkitd and pkttyagent are not installed (scripts/install-deps installs them).";
    }

    // The probe's answer in the scenario, from a fresh namespace.
    std::string scenario(const std::string& name)
    {
        std::filesystem::path work = folder / name;
        std::filesystem::create_directories(work);
        std::filesystem::permissions(work, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        std::filesystem::permissions(folder.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        std::string source = std::string(TOVAN_TEST_SOURCE_DIR) + "/tests/platform/linux/";
        ToolRun done = run({"unshare", "-m", "--propagation", "private", "sh", source + "polkit_namespace.sh", work.string(),
                        TOVAN_POLKIT_POLICY_FILE, TOVAN_POLKIT_PROBE, source + "polkit_agent.py", name},
                       folder / (name + ".log"), 90s);
        EXPECT_TRUE(done.status && done.status->success()) << name << ": " << done.output;
        std::string answer = done.output;
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer.substr(answer.rfind('\n') == std::string::npos ? 0 : answer.rfind('\n') + 1);
    }

    ScratchFolder folder;
};

TEST_F(PolkitIntegration, AnswersOfTheRealAuthority)
{
    struct Case {
        std::string scenario;
        std::string answer;
    } cases[] = {
        {"no-bus", "none"},
        {"method", "password"},
        {"right", "passed"},
        {"wrong", "failed"},
        {"withdrawn", "cancelled"},
    };
    for (const Case& c : cases) EXPECT_EQ(scenario(c.scenario), c.answer) << c.scenario;
}

} // namespace
} // namespace tovan

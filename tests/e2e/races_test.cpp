// Races of the real program, repeated: ten starts of the same user's shell at once, and the
// shell killed outright at a random moment of its start or of its session. TOVAN_RACE_ROUNDS
// sets the number of rounds of each (a few by default, to keep the suite short).

#include "../framework/gtk/gtk_test_support.h"
#include "shell_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int default_rounds = 5;
constexpr int simultaneous_starts = 10;
constexpr auto round_limit = 90s;

int rounds()
{
    const char* text = std::getenv("TOVAN_RACE_ROUNDS");
    int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : default_rounds;
}

int decisions_calls(const nlohmann::json& log)
{
    int count = 0;
    for (const nlohmann::json& call : log["calls"])
        count += call["name"] == "tovanDesktopAction" && call["args"] == nlohmann::json::array({"decisions"}) ? 1 : 0;
    return count;
}

class Races : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        for (Process& process : processes) {
            if (process_alive(process.pid())) kill_and_reap(process);
        }
        for (pid_t pid : studio_processes(session.port())) ::kill(pid, SIGKILL);
    }

    bool no_studio_within(std::chrono::milliseconds limit)
    {
        return wait_for([&] { return studio_processes(session.port()).empty(); }, limit);
    }

    ShellSession session;
    std::vector<Process> processes;
};

// Every round starts ten shells at once with an action. One keeps running, with one Studio; the
// nine others hand over and end with status 0; the action reaches the Studio's page. A round
// that ends with SIGKILL leaves the instance socket behind, so the next round's starts also
// race to replace a socket nobody serves.
TEST_F(Races, SimultaneousColdStarts)
{
    const int total = rounds();
    int clean = 0;
    for (int round = 0; round < total; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        processes.clear();
        for (int i = 0; i < simultaneous_starts; ++i) {
            Result<Process> started = session.start({"--tovan-action=decisions"});
            ASSERT_TRUE(started) << started.error();
            processes.push_back(std::move(started).value());
        }
        std::vector<std::optional<ExitStatus>> ended(processes.size());
        auto ended_count = [&] {
            int count = 0;
            for (std::size_t i = 0; i < processes.size(); ++i) {
                if (!ended[i]) ended[i] = wait_for_exit(processes[i], 0ms);
                count += ended[i] ? 1 : 0;
            }
            return count;
        };
        bool nine_ended = wait_for([&] { return ended_count() >= simultaneous_starts - 1; }, round_limit);
        ASSERT_TRUE(nine_ended) << ended_count() << " of the starts ended\n" << session.output();

        Status ready = wait_for_page(session.port(), "/", round_limit);
        ASSERT_TRUE(ready) << ready.error() << "\n" << session.output();
        nlohmann::json log;
        bool delivered = wait_for(
            [&] {
                Result<nlohmann::json> answer = standin_log(session.port());
                if (answer) log = *answer;
                return answer && decisions_calls(log) > 0;
            },
            30s);
        EXPECT_TRUE(delivered) << "the action never reached the Studio's page: " << log.dump() << "\n"
                               << session.output();
        // Exactly one instance is still there, with exactly one Studio.
        bool one_instance = ended_count() == simultaneous_starts - 1;
        EXPECT_TRUE(one_instance) << ended_count() << " starts ended\n" << session.output();
        bool all_zero = true;
        Process* instance = nullptr;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            if (!ended[i]) {
                instance = &processes[i];
                continue;
            }
            all_zero = all_zero && ended[i]->success();
            EXPECT_TRUE(ended[i]->success()) << ended[i]->to_string() << "\n" << session.output();
        }
        ASSERT_NE(instance, nullptr);
        bool one_studio = studio_processes(session.port()).size() == 1;
        EXPECT_TRUE(one_studio);

        ASSERT_TRUE(instance->kill(round % 2 == 0 ? SIGKILL : SIGTERM));
        ASSERT_TRUE(wait_for_exit(*instance, 40s)) << "the instance did not end\n" << session.output();
        bool gone = no_studio_within(5s);
        EXPECT_TRUE(gone) << "a Studio is left behind\n" << session.output();
        clean += delivered && one_instance && all_zero && one_studio && gone ? 1 : 0;
    }
    std::cout << total << " rounds of " << simultaneous_starts << " simultaneous starts, " << clean
              << " with exactly one instance, nine hand-overs ending 0 and the action delivered" << std::endl;
}

// The shell killed with SIGKILL at a random moment: of its start (before the Studio answers,
// while it starts, while the main window attaches) or of a session whose Studio page has loaded.
// The Studio ends by itself when its input closes; none may be left 5 s later.
TEST_F(Races, KillTheShellAtRandomMoments)
{
    const int total = rounds();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> start_moment(0, 4000);
    std::uniform_int_distribution<int> session_moment(0, 2000);
    int clean = 0;
    for (int round = 0; round < 2 * total; ++round) {
        const bool attached = round % 2 == 1;
        const int delay = attached ? session_moment(random) : start_moment(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round + 1) + ", SIGKILL " +
                     std::to_string(delay) + " ms after " + (attached ? "the Studio page loaded" : "the start"));
        processes.clear();
        std::size_t ready_before = 0;
        if (Result<nlohmann::json> log = standin_log(session.port())) ready_before = (*log)["ready"].size();
        Result<Process> started = session.start({});
        ASSERT_TRUE(started) << started.error();
        processes.push_back(std::move(started).value());
        Process& shell = processes.back();
        if (attached) {
            bool loaded = wait_for(
                [&] {
                    Result<nlohmann::json> log = standin_log(session.port());
                    return log && (*log)["ready"].size() > ready_before;
                },
                round_limit);
            ASSERT_TRUE(loaded) << session.output();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ASSERT_TRUE(shell.kill(SIGKILL));
        ASSERT_TRUE(wait_for_exit(shell, 10s)) << "SIGKILL did not end the shell";
        bool gone = no_studio_within(5s);
        EXPECT_TRUE(gone) << "a Studio is left behind\n" << session.output();
        clean += gone ? 1 : 0;
        for (pid_t pid : studio_processes(session.port())) ::kill(pid, SIGKILL);
    }
    std::cout << 2 * total << " shells killed (seed " << seed << "), " << clean << " left no Studio behind"
              << std::endl;
}

} // namespace
} // namespace tovan::e2e

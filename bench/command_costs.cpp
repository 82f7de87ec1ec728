// What a command costs by the way it runs: the real shell's Studio page calls a task command
// (tovan_shortcut_state, answered from a task of the runtime) and a main-thread command
// (tovan_update_state, answered inside the gateway on the main thread), each with 64 calls in
// flight. Both bodies check their caller and answer a small snapshot, so the difference is the
// way the call runs. Rounds alternate between the two (and which goes first), so that a busy
// moment of the machine hits both alike; the figures are medians over the rounds. Beside the time
// per call (the page's clock over the whole run), the processor time the shell's main thread and
// all its threads spent per call (the scheduler's account), which a loaded machine disturbs less.
//
// Usage: bench_commands [--calls N] [--in-flight N] [--rounds N] [--only task|main] <tovan> <node>
//        <stand-in folder>
// --only runs one of the two, for a profile of it.

#include "real_program.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;

struct Command {
    const char* name;
    const char* runs_on;
    std::vector<double> us_per_call;
    std::vector<double> main_thread_us;
    std::vector<double> shell_us;
};

// Nanoseconds the shell's threads have run so far: its main thread, and all of them.
struct ShellCpu {
    std::uint64_t main_thread = 0;
    std::uint64_t all = 0;
};

ShellCpu shell_cpu(pid_t pid)
{
    ShellCpu cpu;
    for (const launch::ProcessEntry& thread : launch::process_threads(pid)) {
        std::uint64_t ns = launch::thread_run_ns(pid, thread.pid).value_or(0);
        cpu.all += ns;
        if (thread.pid == pid) cpu.main_thread = ns;
    }
    return cpu;
}

// One repeated call of `command` from the Studio's main page; the microseconds per call, or
// none when a call was refused or the page did not report in time.
std::optional<double> run_repeated(const launch::ShellRun& shell, const std::string& command, int calls, int in_flight)
{
    nlohmann::json request = {{"page", "/"},
                              {"command", command},
                              {"args", nlohmann::json::object()},
                              {"repeat", {{"calls", calls}, {"inFlight", in_flight}}}};
    Result<nlohmann::json> queued = launch::standin_post(shell.port(), "/standin/invoke", request.dump());
    if (!queued) {
        std::fprintf(stderr, "bench_commands: %s\n", queued.error().c_str());
        return std::nullopt;
    }
    std::optional<nlohmann::json> outcome;
    bool reported = launch::wait_for(
        [&] {
            Result<nlohmann::json> log = launch::standin_log(shell.port());
            if (!log) return false;
            for (const nlohmann::json& result : (*log)["results"]) {
                if (result.value("id", nlohmann::json()) == (*queued)["id"]) outcome = result;
            }
            return outcome.has_value();
        },
        10min, 10ms);
    if (!reported || !outcome) {
        std::fprintf(stderr, "bench_commands: %s did not report within 10 minutes\n", command.c_str());
        return std::nullopt;
    }
    const nlohmann::json& tally = (*outcome)["value"];
    if (tally.value("rejected", 1) != 0 || tally.value("answered", 0) != calls) {
        std::fprintf(stderr, "bench_commands: %s: %d of %d answered, first refusal: %s\n", command.c_str(),
                     tally.value("answered", 0), calls, tally["firstError"].dump().c_str());
        return std::nullopt;
    }
    return tally.value("ms", 0.0) * 1000.0 / calls;
}

} // namespace

int main(int argc, char** argv)
{
    std::string only;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            arguments.push_back(argv[i]);
    }
    std::optional<bench::RealProgram> program =
        bench::read_real_program(static_cast<int>(arguments.size()), arguments.data(),
                                 {{"--calls", 20000}, {"--in-flight", 64}, {"--rounds", 11}});
    if (!program) return 2;
    const int calls = program->count("--calls");
    const int in_flight = program->count("--in-flight");
    Result<launch::ShellRun> shell = bench::start_to_studio_page(*program);
    if (!shell) {
        std::fprintf(stderr, "bench_commands: %s\n", shell.error().c_str());
        return 1;
    }
    Command commands[] = {{"tovan_shortcut_state", "task", {}, {}, {}},
                          {"tovan_update_state", "main thread", {}, {}, {}}};
    // Each command once, untimed: the page's script and the shell's first-call work warm up.
    for (const Command& command : commands) {
        if (!run_repeated(*shell, command.name, 1000, in_flight)) return 1;
    }
    for (int round = 0; round < program->count("--rounds"); ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            Command& command = commands[(round + turn) % 2];
            if (!only.empty() && only != (&command == &commands[0] ? "task" : "main")) continue;
            ShellCpu before = shell_cpu(shell->pid());
            std::optional<double> cost = run_repeated(*shell, command.name, calls, in_flight);
            if (!cost) return 1;
            ShellCpu after = shell_cpu(shell->pid());
            command.us_per_call.push_back(*cost);
            command.main_thread_us.push_back(static_cast<double>(after.main_thread - before.main_thread) / 1000.0 /
                                             calls);
            command.shell_us.push_back(static_cast<double>(after.all - before.all) / 1000.0 / calls);
        }
    }
    std::printf("commands from the Studio's page, %d calls with %d in flight, median of %d alternating rounds\n", calls,
                in_flight, program->count("--rounds"));
    for (const Command& command : commands) {
        std::printf("  %-22s %-12s %6.1f us per call (rounds:", command.name, command.runs_on,
                    bench::median(command.us_per_call));
        for (double value : command.us_per_call) std::printf(" %.1f", value);
        std::printf("); processor time per call: main thread %.1f us, the shell's threads %.1f us\n",
                    bench::median(command.main_thread_us), bench::median(command.shell_us));
    }
    // Each round's two figures were taken side by side; their ratio holds when the machine's
    // speed drifts between rounds.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < std::min(commands[0].us_per_call.size(), commands[1].us_per_call.size());
         ++round)
        ratios.push_back(commands[0].us_per_call[round] / commands[1].us_per_call[round]);
    if (!ratios.empty())
        std::printf("ratio task / main thread: %.2f (median of the rounds' ratios)\n", bench::median(ratios));
    std::printf("load average (1 min) at the end: %.2f\n", bench::load_average());
    return 0;
}

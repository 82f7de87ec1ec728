// The long flood: the real shell's Studio page calls a task command (tovan_shortcut_state, which
// the shell answers from a task of its runtime) again and again with 64 calls in flight, until
// 200,000 calls have settled. It prints whether the shell survived, how many calls were answered,
// the calls per second, and the shell's peak resident memory. Run by hand (scripts/bench flood);
// a run takes a few minutes.
//
// Usage: bridge_flood [--calls N] [--in-flight N] [--runs N] <tovan> <node> <stand-in folder>

#include "real_program.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace tovan;
using namespace std::chrono_literals;

// The peak resident memory of a process so far (VmHWM), in KiB; 0 when it cannot be read.
long peak_rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// One flood; false when the shell died or the page did not report.
bool flood(const bench::RealProgram& program, int run)
{
    Result<launch::ShellRun> shell = bench::start_to_studio_page(program);
    if (!shell) {
        std::fprintf(stderr, "bridge_flood: %s\n", shell.error().c_str());
        return false;
    }
    nlohmann::json request = {
        {"page", "/"},
        {"command", "tovan_shortcut_state"},
        {"args", nlohmann::json::object()},
        {"repeat", {{"calls", program.count("--calls")}, {"inFlight", program.count("--in-flight")}}}};
    Result<nlohmann::json> queued = launch::standin_post(shell->port(), "/standin/invoke", request.dump());
    if (!queued) {
        std::fprintf(stderr, "bridge_flood: %s\n", queued.error().c_str());
        return false;
    }
    const pid_t pid = shell->pid();
    long peak = 0;
    std::optional<nlohmann::json> outcome;
    // A page making 200,000 calls takes minutes on a busy machine; the shell's death ends the wait.
    bool ended = launch::wait_for(
        [&] {
            peak = std::max(peak, peak_rss_kib(pid));
            if (!launch::process_alive(pid)) return true;
            Result<nlohmann::json> log = launch::standin_log(shell->port());
            if (!log) return false;
            for (const nlohmann::json& result : (*log)["results"]) {
                if (result.value("id", nlohmann::json()) == (*queued)["id"]) outcome = result;
            }
            return outcome.has_value();
        },
        30min, 1s);
    if (!launch::process_alive(pid)) {
        Result<std::optional<ExitStatus>> status = shell->process().try_wait();
        std::printf("run %d: the shell died (%s)\n%s\n", run,
                    status && *status ? (*status)->to_string().c_str() : "no exit status", shell->output().c_str());
        return false;
    }
    if (!ended || !outcome) {
        std::printf("run %d: the page did not report within 30 minutes\n", run);
        return false;
    }
    const nlohmann::json& tally = (*outcome)["value"];
    double seconds = tally.value("ms", 0.0) / 1000.0;
    std::printf("run %d: %d calls, %d answered, %d refused%s, %.1f s, %.0f calls/s, shell peak RSS %ld MiB\n", run,
                tally.value("calls", 0), tally.value("answered", 0), tally.value("rejected", 0),
                tally["firstError"].is_string() ? (" (first: " + tally["firstError"].get<std::string>() + ")").c_str()
                                                : "",
                seconds, seconds > 0 ? tally.value("answered", 0) / seconds : 0.0, peak / 1024);
    return tally.value("rejected", 1) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<bench::RealProgram> program =
        bench::read_real_program(argc, argv, {{"--calls", 200000}, {"--in-flight", 64}, {"--runs", 1}});
    if (!program) return 2;
    int survived = 0;
    for (int run = 1; run <= program->count("--runs"); ++run) survived += flood(*program, run) ? 1 : 0;
    std::printf("%d of %d runs answered every call; load average (1 min) at the end: %.2f\n", survived,
                program->count("--runs"), bench::load_average());
    return survived == program->count("--runs") ? 0 : 1;
}

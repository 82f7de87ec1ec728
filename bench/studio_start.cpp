// How long the real shell takes from its process start to the Studio's page having loaded in
// its main window, against the stand-in Studio, and how much of that is Node.js's own start-up:
// a bare "node -e 0", and the stand-in alone from its start to answering on its port.
//
// Usage: bench_studio_start [--runs N] <tovan> <node> <stand-in folder>
// The shell runs on the display of the environment; every run gets fresh folders and a fresh
// port. The Studio's page reports itself ready to the stand-in once its script has run, which
// is when the page has loaded; the program polls the stand-in for that.

#include "base/process.h"
#include "real_program.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<double> shell_run(const bench::RealProgram& program)
{
    Clock::time_point start = Clock::now();
    Result<launch::ShellRun> shell = bench::start_to_studio_page(program);
    if (!shell) {
        std::fprintf(stderr, "bench_studio_start: %s\n", shell.error().c_str());
        return std::nullopt;
    }
    return ms_since(start);
}

std::optional<double> node_bare_run(const launch::StudioRuntime& runtime)
{
    ProcessOptions options;
    options.program = runtime.node;
    options.arguments = {"-e", "0"};
    Clock::time_point start = Clock::now();
    Result<Process> process = Process::spawn(options);
    if (!process) return std::nullopt;
    Result<ExitStatus> status = process->wait();
    if (!status || !status->success()) return std::nullopt;
    return ms_since(start);
}

std::optional<double> standin_alone_run(const launch::StudioRuntime& runtime)
{
    Result<launch::TemporaryFolder> folder = launch::TemporaryFolder::create();
    std::uint16_t port = launch::free_port();
    if (!folder || port == 0) return std::nullopt;
    ProcessOptions options;
    options.program = runtime.node;
    options.arguments = {(runtime.studio_folder / "tovan-protected.mjs").string(),
                         "app",
                         "--port",
                         std::to_string(port),
                         "--host",
                         "127.0.0.1"};
    options.environment = {EnvironmentChange::set("QMP_DATA_DIR", folder->path() / "data"),
                           EnvironmentChange::set("QMP_STOP_ON_STDIN_EOF", "1")};
    options.input = StandardInput::Pipe;
    Clock::time_point start = Clock::now();
    Result<Process> process = Process::spawn(options);
    if (!process) return std::nullopt;
    bool answered = launch::wait_for([&] { return launch::standin_log(port).ok(); }, 60s, 5ms);
    double ms = ms_since(start);
    process->take_stdin();
    launch::stop_process(*process, SIGTERM);
    return answered ? std::optional<double>(ms) : std::nullopt;
}

void report(const char* what, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%-44s no successful run\n", what);
        return;
    }
    std::printf("%-44s median %7.1f ms  (min %7.1f, max %7.1f, %zu runs)\n", what, bench::median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<bench::RealProgram> program = bench::read_real_program(argc, argv, {{"--runs", 7}});
    if (!program) return 2;
    std::vector<double> shell;
    std::vector<double> bare;
    std::vector<double> alone;
    // The three alternate, so that a busy moment of the machine falls on all of them alike.
    for (int run = 0; run < program->count("--runs"); ++run) {
        if (auto ms = shell_run(*program)) shell.push_back(*ms);
        if (auto ms = node_bare_run(program->runtime)) bare.push_back(*ms);
        if (auto ms = standin_alone_run(program->runtime)) alone.push_back(*ms);
    }
    report("tovan start to the Studio page loaded", shell);
    report("  of which: node -e 0", bare);
    report("  of which: stand-in start to answering", alone);
    if (!shell.empty() && !alone.empty()) {
        std::printf("%-44s median %7.1f ms\n", "  the shell's own share (first minus third)",
                    bench::median(shell) - bench::median(alone));
    }
    std::printf("load average (1 min) at the end: %.2f\n", bench::load_average());
    return shell.empty() ? 1 : 0;
}

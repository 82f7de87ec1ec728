/*
 * Shared helpers for the real-program benchmarks. read_real_program fills a RealProgram, which
 * start_to_studio_page uses to launch the shell and poll its port until the Studio page answers.
 * start_bare_window launches the comparison window and reads its piped standard output until
 * "load-finished" appears or sixty seconds pass. footprint walks the process tree under a root
 * pid, puts each entry in a ProcessKind slot chosen by kind_of, and adds up its CPU ticks and
 * memory; shell_side then sums the kinds other than Studio and Other.
 */
#include "real_program.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tovan::bench {

using namespace std::chrono_literals;

std::optional<RealProgram> read_real_program(int argc, char** argv, std::map<std::string, int> counts)
{
    RealProgram program;
    program.counts = std::move(counts);
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // An argument is taken as a count option only if its name is already a key in counts and
        // another argument follows; otherwise it becomes a path, so an unknown option or a
        // trailing option name counts as a path. atoi gives 0 for text that is not a number, so
        // "--runs x" ends up as 1 through the max.
        if (auto count = program.counts.find(argument); count != program.counts.end() && i + 1 < argc)
            count->second = std::max(1, std::atoi(argv[++i]));
        else
            paths.push_back(argument);
    }
    if (paths.size() != 3 && paths.size() != 4) {
        std::string options;
        for (const auto& [option, value] : program.counts) options += "[" + option + " N] ";
        std::fprintf(stderr, "usage: %s %s<tovan> <node> <stand-in folder> [<bare window>]\n",
                     argc > 0 ? argv[0] : "bench", options.c_str());
        return std::nullopt;
    }
    program.tovan = paths[0];
    program.runtime = {paths[1], paths[2]};
    if (paths.size() == 4) program.bare_window = paths[3];
    return program;
}

Result<launch::ShellRun> start_to_studio_page(const RealProgram& program, const std::vector<EnvironmentChange>& extra,
                                              std::chrono::milliseconds interval)
{
    Result<launch::ShellRun> run = launch::ShellRun::start(program.tovan, program.runtime, extra);
    if (!run) return fail(run.error());
    // The shell's captured output is added to the error so that the reason the page never loaded
    // can be seen.
    if (Status loaded = launch::wait_for_page(run->port(), "/", 60s, interval); !loaded)
        return fail(loaded.error() + "\n" + run->output());
    return run;
}

Result<Process> start_bare_window(const std::filesystem::path& program)
{
    ProcessOptions options;
    options.program = program;
    options.arguments = {"--stay"};
    options.standard_output = StandardOutput::Pipe;
    Result<Process> window = Process::spawn(options);
    if (!window) return fail("could not start " + program.string() + ": " + window.error());
    std::optional<Fd> output = window->take_stdout();
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The loop ends on the marker, the deadline, a missing stdout pipe, or end of file or a read
    // error; the 500 ms poll timeout lets the deadline be checked again while the window prints
    // nothing.
    while (output && seen.find("load-finished") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{output->get(), POLLIN, 0};
        if (::poll(&readable, 1, 500) <= 0) continue;
        char buffer[256];
        ssize_t got = ::read(output->get(), buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    // A window that never printed the marker is stopped, so it is not left running.
    if (seen.find("load-finished") == std::string::npos) {
        launch::stop_process(*window, SIGTERM);
        return fail("the bare window did not load its page");
    }
    return window;
}

const char* process_kind_name(ProcessKind kind)
{
    switch (kind) {
    case ProcessKind::Program:
        return "program";
    case ProcessKind::WebProcess:
        return "WebKitWebProcess";
    case ProcessKind::NetworkProcess:
        return "WebKitNetworkProcess";
    case ProcessKind::Studio:
        return "Studio (node)";
    case ProcessKind::Other:
        return "other";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "other";
}

KindUse Footprint::shell_side() const
{
    KindUse sum;
    // Studio and Other are left out, so Node.js and unrelated children do not count as the shell's
    // cost.
    for (ProcessKind kind : {ProcessKind::Program, ProcessKind::WebProcess, ProcessKind::NetworkProcess}) {
        const KindUse& use = (*this)[kind];
        sum.processes += use.processes;
        sum.rss_kib += use.rss_kib;
        sum.pss_kib += use.pss_kib;
        sum.anonymous_kib += use.anonymous_kib;
        sum.cpu_ticks += use.cpu_ticks;
    }
    return sum;
}

ProcessKind kind_of(const launch::ProcessEntry& process, pid_t root)
{
    // The kernel keeps 15 characters of a name.
    if (process.pid == root) return ProcessKind::Program;
    if (process.name.starts_with("WebKitWebProc")) return ProcessKind::WebProcess;
    if (process.name.starts_with("WebKitNetwork")) return ProcessKind::NetworkProcess;
    if (process.name.starts_with("node")) return ProcessKind::Studio;
    return ProcessKind::Other;
}

Footprint footprint(pid_t root)
{
    Footprint result;
    for (const launch::ProcessEntry& entry : launch::process_tree(root)) {
        KindUse& use = result[kind_of(entry, root)];
        ++use.processes;
        use.cpu_ticks += entry.cpu_ticks;
        // A process whose memory cannot be read still counts in processes and CPU ticks and adds
        // no memory.
        if (std::optional<launch::MemoryUse> memory = launch::memory_use(entry.pid)) {
            use.rss_kib += memory->rss_kib;
            use.pss_kib += memory->pss_kib;
            use.anonymous_kib += memory->anonymous_kib;
        }
    }
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    // For {3,1,2} the sorted middle index is 1, giving 2; for {4,1,3,2} it is (2+3)/2 = 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double load_average()
{
    double loads[1];
    // getloadavg returns the number of samples it read; any result other than 1 gives -1.
    return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

} // namespace tovan::bench

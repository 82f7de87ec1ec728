// What the real shell costs while nobody uses it: the CPU time (utime + stime) of the shell and
// of its WebKit web and network processes, and apart from them of the stand-in Studio, over a
// window of idle time with the Studio's page shown and every background loop running (meeting
// poll, decision hello and wait, update check).
//
// Usage: bench_idle [--rounds N] [--seconds N] <tovan> <node> <stand-in folder> [<bare window>]
// Each round runs, one after the other: the shell with the stand-in's page quiet (it asks for
// its command queue only when it loads), the shell with the page asking for its queue every
// 200 ms as in the tests, and the bare WebKitGTK window on its page when given. Each starts
// fresh, waits until its page has loaded and 5 s more, then measures over the window. For the
// shell with the quiet page and for the bare window it also lists, by thread, how often each woke
// up and how long it ran (from the scheduler's own account), so that a loop that wakes too often
// shows.

#include "real_program.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using bench::ProcessKind;
using SteadyClock = std::chrono::steady_clock;

constexpr auto settle_time = 5s;

// What one thread (or all threads of one name) of a kind of process did.
struct ThreadUse {
    std::uint64_t run_ns = 0;
    std::uint64_t wakeups = 0;
};
using ThreadKey = std::pair<ProcessKind, std::string>;

struct Snapshot {
    SteadyClock::time_point taken;
    bench::Footprint footprint;
    std::map<ThreadKey, ThreadUse> threads;
};

Snapshot snapshot(pid_t root)
{
    Snapshot result{SteadyClock::now(), bench::footprint(root), {}};
    for (const launch::ProcessEntry& process : launch::process_tree(root)) {
        ProcessKind kind = bench::kind_of(process, root);
        for (const launch::ProcessEntry& thread : launch::process_threads(process.pid)) {
            ThreadUse& use = result.threads[{kind, thread.name}];
            use.run_ns += launch::thread_run_ns(process.pid, thread.pid).value_or(0);
            if (std::optional<launch::SwitchCounts> switches = launch::thread_switches(process.pid, thread.pid))
                use.wakeups += switches->voluntary;
        }
    }
    return result;
}

// Percent of one core, by kind.
struct Figures {
    std::array<double, bench::PROCESS_KINDS> percent{};
    double shell_side = 0;
    std::map<ThreadKey, ThreadUse> threads; // over the window
    double seconds = 0;
};

Figures figures_between(const Snapshot& before, const Snapshot& after)
{
    Figures figures;
    figures.seconds = std::chrono::duration<double>(after.taken - before.taken).count();
    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto percent = [&](std::uint64_t from, std::uint64_t to) {
        // A process that ended meanwhile takes its time with it.
        double ticks = to > from ? static_cast<double>(to - from) : 0.0;
        return 100.0 * ticks / ticks_per_second / figures.seconds;
    };
    for (std::size_t kind = 0; kind < bench::PROCESS_KINDS; ++kind)
        figures.percent[kind] = percent(before.footprint.kinds[kind].cpu_ticks, after.footprint.kinds[kind].cpu_ticks);
    figures.shell_side = percent(before.footprint.shell_side().cpu_ticks, after.footprint.shell_side().cpu_ticks);
    for (const auto& [key, use] : after.threads) {
        auto earlier = before.threads.find(key);
        ThreadUse start = earlier == before.threads.end() ? ThreadUse{} : earlier->second;
        figures.threads[key] = {use.run_ns > start.run_ns ? use.run_ns - start.run_ns : 0,
                                use.wakeups > start.wakeups ? use.wakeups - start.wakeups : 0};
    }
    return figures;
}

std::optional<Figures> measure(pid_t root, std::chrono::seconds window)
{
    std::this_thread::sleep_for(settle_time);
    Snapshot before = snapshot(root);
    std::this_thread::sleep_for(window);
    Snapshot after = snapshot(root);
    if (after.footprint[ProcessKind::Program].processes == 0) return std::nullopt;
    return figures_between(before, after);
}

std::optional<Figures> shell_round(const bench::RealProgram& program, std::chrono::seconds window,
                                   const std::vector<EnvironmentChange>& extra)
{
    Result<launch::ShellRun> shell = bench::start_to_studio_page(program, extra);
    if (!shell) {
        std::fprintf(stderr, "bench_idle: %s\n", shell.error().c_str());
        return std::nullopt;
    }
    std::optional<Figures> figures = measure(shell->pid(), window);
    if (!figures) std::fprintf(stderr, "bench_idle: the shell ended during the window\n%s", shell->output().c_str());
    return figures;
}

std::optional<Figures> bare_round(const std::filesystem::path& bare, std::chrono::seconds window)
{
    Result<Process> process = bench::start_bare_window(bare);
    if (!process) {
        std::fprintf(stderr, "bench_idle: %s\n", process.error().c_str());
        return std::nullopt;
    }
    std::optional<Figures> figures = measure(process->pid(), window);
    launch::stop_process(*process, SIGTERM);
    return figures;
}

struct Side {
    const char* name;
    std::vector<Figures> rounds;
};

void print_round(const char* name, const Figures& figures)
{
    std::printf("  %-34s program %5.2f %%  web %5.2f %%  network %5.2f %%  = %5.2f %%   Studio %5.2f %%  (%.1f s)\n",
                name, figures.percent[static_cast<std::size_t>(ProcessKind::Program)],
                figures.percent[static_cast<std::size_t>(ProcessKind::WebProcess)],
                figures.percent[static_cast<std::size_t>(ProcessKind::NetworkProcess)], figures.shell_side,
                figures.percent[static_cast<std::size_t>(ProcessKind::Studio)], figures.seconds);
    std::fflush(stdout);
}

void print_medians(const Side& side)
{
    if (side.rounds.empty()) {
        std::printf("  %-34s no successful round\n", side.name);
        return;
    }
    auto median_of = [&](auto figure) {
        std::vector<double> values;
        for (const Figures& round : side.rounds) values.push_back(figure(round));
        return bench::median(values);
    };
    Figures medians;
    for (std::size_t kind = 0; kind < bench::PROCESS_KINDS; ++kind)
        medians.percent[kind] = median_of([kind](const Figures& f) { return f.percent[kind]; });
    medians.shell_side = median_of([](const Figures& f) { return f.shell_side; });
    medians.seconds = median_of([](const Figures& f) { return f.seconds; });
    print_round(side.name, medians);
}

// Wake-ups and run time per thread name over all rounds, the most wakeful first.
void print_threads(const Side& side)
{
    std::map<ThreadKey, ThreadUse> sums;
    double seconds = 0;
    for (const Figures& round : side.rounds) {
        seconds += round.seconds;
        for (const auto& [key, use] : round.threads) {
            sums[key].run_ns += use.run_ns;
            sums[key].wakeups += use.wakeups;
        }
    }
    if (seconds <= 0) return;
    std::vector<std::pair<ThreadKey, ThreadUse>> sorted(sums.begin(), sums.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.wakeups > b.second.wakeups; });
    std::printf("threads of \"%s\", by wake-ups (all rounds, per second of idle time)\n", side.name);
    std::printf("  %-22s %-18s %10s %14s\n", "process", "thread", "wakeups/s", "CPU ms/s");
    for (std::size_t i = 0; i < sorted.size() && i < 16; ++i) {
        const auto& [key, use] = sorted[i];
        if (use.wakeups == 0 && use.run_ns == 0) break;
        std::printf("  %-22s %-18s %10.2f %14.3f\n", bench::process_kind_name(key.first), key.second.c_str(),
                    static_cast<double>(use.wakeups) / seconds, static_cast<double>(use.run_ns) / 1e6 / seconds);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<bench::RealProgram> program =
        bench::read_real_program(argc, argv, {{"--rounds", 3}, {"--seconds", 60}});
    if (!program) return 2;
    const std::chrono::seconds window(program->count("--seconds"));
    const int rounds = program->count("--rounds");
    Side quiet{"shell, quiet Studio page", {}};
    Side polling{"shell, page polls its queue (200 ms)", {}};
    Side bare{"bare WebKitGTK window", {}};
    std::printf("idle CPU, %% of one core over %lld s, load average (1 min) at the start %.2f\n",
                static_cast<long long>(window.count()), bench::load_average());
    // The sides alternate, so that a busy moment of the machine falls on all of them alike.
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d (load average %.2f)\n", round + 1, bench::load_average());
        if (auto figures = shell_round(*program, window, {EnvironmentChange::set("STANDIN_QUEUE_POLL_MS", "0")})) {
            print_round(quiet.name, *figures);
            quiet.rounds.push_back(std::move(*figures));
        }
        if (auto figures = shell_round(*program, window, {})) {
            print_round(polling.name, *figures);
            polling.rounds.push_back(std::move(*figures));
        }
        if (program->bare_window) {
            if (auto figures = bare_round(*program->bare_window, window)) {
                print_round(bare.name, *figures);
                bare.rounds.push_back(std::move(*figures));
            }
        }
    }
    std::printf(
        "medians over %d rounds (goal: program + web + network under 0.5 %% for the shell with the quiet page)\n",
        rounds);
    print_medians(quiet);
    print_medians(polling);
    if (program->bare_window) print_medians(bare);
    print_threads(quiet);
    if (program->bare_window) print_threads(bare);
    std::printf("load average (1 min) at the end: %.2f\n", bench::load_average());
    return quiet.rounds.empty() ? 1 : 0;
}

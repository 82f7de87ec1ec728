// What the real shell holds in memory with the Studio's page shown, and with the panel shown as
// well, against the bare WebKitGTK window on its page: resident (RSS) and proportional (PSS) set
// sizes of the program's own process and of its WebKit web and network processes, and how many
// web processes there are before and after the panel is shown (the panel must add none).
//
// Usage: bench_memory [--rounds N] <tovan> <node> <stand-in folder> <bare window>
// The two sides alternate, each started fresh. The bare window is measured 2 s after its page
// loaded. The shell is measured 2 s after the Studio's page loaded, then the panel is shown by a
// second start with --tovan-action=quick (what the desktop's "quick" entry does; it hands over
// to the running shell) and the shell is measured again 2 s after the panel's page loaded.

#include "real_program.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using bench::Footprint;
using bench::ProcessKind;

constexpr auto settle_time = 2s;

struct ShellRound {
    Footprint studio_page;
    Footprint with_panel;
};

std::optional<Footprint> bare_round(const std::filesystem::path& bare)
{
    Result<Process> window = bench::start_bare_window(bare);
    if (!window) {
        std::fprintf(stderr, "bench_memory: %s\n", window.error().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(settle_time);
    Footprint footprint = bench::footprint(window->pid());
    launch::stop_process(*window, SIGTERM);
    return footprint;
}

std::optional<ShellRound> shell_round(const bench::RealProgram& program)
{
    auto failed = [](const std::string& what) {
        std::fprintf(stderr, "bench_memory: %s\n", what.c_str());
        return std::nullopt;
    };
    Result<launch::ShellRun> shell = bench::start_to_studio_page(program);
    if (!shell) return failed(shell.error());
    std::this_thread::sleep_for(settle_time);
    ShellRound round;
    round.studio_page = bench::footprint(shell->pid());

    Result<Process> second = shell->start_again({"--tovan-action=quick"});
    if (!second) return failed("could not start the program again: " + second.error());
    std::optional<ExitStatus> handed =
        second->wait_until(std::chrono::steady_clock::now() + 30s).value_or(std::nullopt);
    if (!handed || !handed->success()) {
        launch::stop_process(*second, SIGKILL);
        return failed("the second start did not hand over\n" + shell->output());
    }
    if (Status shown = launch::wait_for_page(shell->port(), "/panel", 60s, 50ms); !shown)
        return failed(shown.error() + "\n" + shell->output());
    std::this_thread::sleep_for(settle_time);
    round.with_panel = bench::footprint(shell->pid());
    return round;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double median_mib(const std::vector<Footprint>& rounds, const std::function<long(const Footprint&)>& figure)
{
    std::vector<double> values;
    for (const Footprint& round : rounds) values.push_back(mib(figure(round)));
    return bench::median(values);
}

void print_row(const char* name, const std::vector<Footprint>& rounds)
{
    auto of = [&](ProcessKind kind, long bench::KindUse::*field) {
        return median_mib(rounds, [kind, field](const Footprint& f) { return f[kind].*field; });
    };
    using bench::KindUse;
    std::printf("  %-28s %8.1f %8.1f   %8.1f %8.1f   %8.1f %8.1f   %8.1f   %s\n", name,
                of(ProcessKind::Program, &KindUse::rss_kib), of(ProcessKind::Program, &KindUse::pss_kib),
                of(ProcessKind::WebProcess, &KindUse::rss_kib), of(ProcessKind::WebProcess, &KindUse::pss_kib),
                of(ProcessKind::NetworkProcess, &KindUse::rss_kib), of(ProcessKind::NetworkProcess, &KindUse::pss_kib),
                median_mib(rounds, [](const Footprint& f) { return f.shell_side().pss_kib; }),
                [&] {
                    std::string counts;
                    for (const Footprint& round : rounds)
                        counts += std::to_string(round[ProcessKind::WebProcess].processes);
                    return counts;
                }()
                    .c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<bench::RealProgram> program = bench::read_real_program(argc, argv, {{"--rounds", 5}});
    if (!program) return 2;
    if (!program->bare_window) {
        std::fprintf(stderr, "bench_memory: give the bare window program as well\n");
        return 2;
    }
    std::vector<Footprint> bare;
    std::vector<Footprint> studio_page;
    std::vector<Footprint> with_panel;
    std::printf("memory, load average (1 min) at the start %.2f\n", bench::load_average());
    // The two sides alternate, so that a busy moment of the machine falls on both alike.
    for (int round = 0; round < program->count("--rounds"); ++round) {
        if (std::optional<Footprint> figures = bare_round(*program->bare_window)) bare.push_back(*figures);
        if (std::optional<ShellRound> figures = shell_round(*program)) {
            studio_page.push_back(figures->studio_page);
            with_panel.push_back(figures->with_panel);
        }
    }
    if (bare.empty() || studio_page.empty()) {
        std::fprintf(stderr, "bench_memory: no successful round\n");
        return 1;
    }
    std::printf("medians over %zu rounds, MiB          program          web process(es)     network process    "
                "PSS sum  web processes\n",
                studio_page.size());
    std::printf("  %-28s %8s %8s   %8s %8s   %8s %8s\n", "", "RSS", "PSS", "RSS", "PSS", "RSS", "PSS");
    print_row("bare WebKitGTK window", bare);
    print_row("tovan, Studio page", studio_page);
    print_row("tovan, Studio page and panel", with_panel);
    std::printf("program process against the bare window (goal at most +20 MiB), MiB:   PSS      RSS  anonymous\n");
    auto against_bare = [&](const char* name, const std::vector<Footprint>& rounds) {
        auto difference = [&](long bench::KindUse::*field) {
            auto figure = [field](const Footprint& f) { return f[ProcessKind::Program].*field; };
            return median_mib(rounds, figure) - median_mib(bare, figure);
        };
        std::printf("  %-54s %+7.1f  %+7.1f  %+7.1f\n", name, difference(&bench::KindUse::pss_kib),
                    difference(&bench::KindUse::rss_kib), difference(&bench::KindUse::anonymous_kib));
    };
    against_bare("Studio page", studio_page);
    against_bare("Studio page and panel", with_panel);
    int most_before = 0;
    int most_after = 0;
    for (const Footprint& f : studio_page) most_before = std::max(most_before, f[ProcessKind::WebProcess].processes);
    for (const Footprint& f : with_panel) most_after = std::max(most_after, f[ProcessKind::WebProcess].processes);
    std::printf("web processes, most in any round: %d before the panel, %d with it\n", most_before, most_after);
    std::printf("load average (1 min) at the end: %.2f\n", bench::load_average());
    return 0;
}

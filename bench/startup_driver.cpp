// Start-up, from process start to the first page's load-finished event: the shell on its built-in
// page against a bare WebKitGTK window loading the same page from a custom scheme. Each program
// is started several times, alternating; a run ends when the program prints "load-finished".
//
//   bench_startup [--runs N] <shell program> <bare program>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

// Milliseconds from the spawn to the program's "load-finished" line; none when it failed.
std::optional<double> time_one_start(const char* program)
{
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t child = 0;
    auto started = Clock::now();
    int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string seen;
    std::optional<double> elapsed;
    while (!elapsed && Clock::now() - started < RUN_LIMIT) {
        pollfd readable{out[0], POLLIN, 0};
        if (poll(&readable, 1, 1000) <= 0) continue;
        char buffer[256];
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<size_t>(got));
        if (seen.find("load-finished") != std::string::npos)
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    close(out[0]);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    return elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_runs(const char* name, const std::vector<double>& runs)
{
    std::printf("  %-28s median %7.1f ms  (", name, median(runs));
    for (size_t i = 0; i < runs.size(); ++i) std::printf("%s%.0f", i ? " " : "", runs[i]);
    std::printf(")\n");
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: bench_startup [--runs N] <shell program> <bare program>\n");
        return 2;
    }
    const char* shell = argv[first];
    const char* bare = argv[first + 1];
    // One start of each first, so that both find the libraries in the page cache.
    time_one_start(shell);
    time_one_start(bare);
    std::vector<double> shell_runs;
    std::vector<double> bare_runs;
    for (int i = 0; i < runs; ++i) {
        std::optional<double> ours = time_one_start(shell);
        std::optional<double> theirs = time_one_start(bare);
        if (!ours || !theirs) {
            std::fprintf(stderr, "bench_startup: a start did not reach load-finished\n");
            return 1;
        }
        shell_runs.push_back(*ours);
        bare_runs.push_back(*theirs);
    }
    std::printf("start-up, process start to load-finished of the first page, %d runs each\n", runs);
    print_runs("bare WebKitGTK window:", bare_runs);
    print_runs("tovan on its built-in page:", shell_runs);
    std::printf("ratio tovan / bare (target at most 1.2): %.2f\n", median(shell_runs) / median(bare_runs));
    return 0;
}

#pragma once

// What the benchmarks of the real tovan program share: their arguments (the program, Node.js and
// the stand-in Studio's folder, and counts), the start to the Studio's page, what the program's
// processes use, and medians.
// The program is started through the same helpers as the end-to-end tests (tests/launch).

#include "base/result.h"
#include "process_table.h"
#include "shell_launch.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovan::bench {

struct RealProgram {
    std::filesystem::path tovan;
    launch::StudioRuntime runtime;
    // The bare WebKitGTK window (bare_webkit_startup), for the benchmarks that compare with it.
    std::optional<std::filesystem::path> bare_window;
    // The benchmark's count options ("--runs") with their values.
    std::map<std::string, int> counts;
    int count(const std::string& option) const { return counts.at(option); }
};

// Reads "[<count option> N]... <tovan> <node> <stand-in folder> [<bare window>]" for the count
// options given with their defaults; prints the usage line and answers none when they do not fit.
std::optional<RealProgram> read_real_program(int argc, char** argv, std::map<std::string, int> counts);

// Starts the program (`extra` adds environment variables) and waits until the Studio's main
// page has loaded in it (its script has reported ready to the stand-in), asking every `interval`.
Result<launch::ShellRun> start_to_studio_page(const RealProgram& program,
                                              const std::vector<EnvironmentChange>& extra = {},
                                              std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Starts the bare WebKitGTK window (bare_webkit_startup) so that it stays open, and waits until
// its page has loaded.
Result<Process> start_bare_window(const std::filesystem::path& program);

// The processes of a program and below it, by kind as the kernel names them. The Studio (Node.js)
// is the shell's child too, but not the shell's cost, so it is counted apart.
enum class ProcessKind { Program, WebProcess, NetworkProcess, Studio, Other };
inline constexpr std::size_t PROCESS_KINDS = 5;
const char* process_kind_name(ProcessKind kind);
ProcessKind kind_of(const launch::ProcessEntry& process, pid_t root);

struct KindUse {
    int processes = 0;
    long rss_kib = 0;
    long pss_kib = 0;
    long anonymous_kib = 0;
    std::uint64_t cpu_ticks = 0;
};

struct Footprint {
    std::array<KindUse, PROCESS_KINDS> kinds{};
    const KindUse& operator[](ProcessKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
    KindUse& operator[](ProcessKind kind) { return kinds[static_cast<std::size_t>(kind)]; }
    // The program and its WebKit processes, without the Studio.
    KindUse shell_side() const;
};

// `root` and every process below it, read from /proc now.
Footprint footprint(pid_t root);

double median(std::vector<double> values);

// The machine's load average over the last minute; negative when it cannot be read.
double load_average();

} // namespace tovan::bench

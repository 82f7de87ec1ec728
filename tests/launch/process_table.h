#pragma once

// What /proc tells about the processes a test or benchmark started and the ones below them:
// names, command lines, CPU time and memory.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovan::launch {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name; // the kernel's short name (comm), at most 15 characters
    char state = '?';
    // User and system CPU time so far, in clock ticks (sysconf(_SC_CLK_TCK) a second).
    std::uint64_t cpu_ticks = 0;
};

// One process's (or, under /proc/<pid>/task, one thread's) entry; none when it is gone.
std::optional<ProcessEntry> read_process_entry(const std::string& stat_path);

// `root` and every living process below it, `root` first; zombies do not count.
std::vector<ProcessEntry> process_tree(pid_t root);

// The threads of a process, with their names and CPU time.
std::vector<ProcessEntry> process_threads(pid_t pid);

// How often the threads of a process gave up the processor (woke up later) and were made to.
struct SwitchCounts {
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};
std::optional<SwitchCounts> thread_switches(pid_t pid, pid_t thread);
// Nanoseconds a thread has run on a processor, from the scheduler's own account (schedstat),
// which is exact where the tick-sampled CPU time misses short wake-ups.
std::optional<std::uint64_t> thread_run_ns(pid_t pid, pid_t thread);

// Resident and proportional set size, and the resident anonymous memory (the process's own, not
// files it maps), in KiB, from /proc/<pid>/smaps_rollup.
struct MemoryUse {
    long rss_kib = 0;
    long pss_kib = 0;
    long anonymous_kib = 0;
};
std::optional<MemoryUse> memory_use(pid_t pid);

// The command line's words; none when the process is gone.
std::optional<std::vector<std::string>> command_line(pid_t pid);

// A zombie has ended already; only its parent has not reaped it yet.
bool process_alive(pid_t pid);

// Processes (of any parent: an orphaned Studio belongs to init) running the stand-in Studio on
// the port; zombies do not count.
std::vector<pid_t> studio_processes(std::uint16_t port);

} // namespace tovan::launch

/*
 * Describes processes from the Linux /proc file system. Each numeric folder under /proc, or under
 * /proc/<pid>/task for threads, is read through its stat file into a ProcessEntry; other files
 * give context switches, scheduler run time, memory and command lines. process_tree indexes one
 * scan by parent and walks it breadth first from the root. A file that cannot be read gives none
 * or is skipped.
 */
#include "process_table.h"

#include "base/file.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

namespace tovan::launch {

namespace {

// Only names made entirely of digits count, so entries such as self are skipped.
std::optional<pid_t> numeric_name(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(name));
}

std::vector<ProcessEntry> entries_below(const std::filesystem::path& folder)
{
    std::vector<ProcessEntry> found;
    std::error_code error;
    // With the error_code form, a folder that cannot be opened yields an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!numeric_name(entry.path())) continue;
        if (std::optional<ProcessEntry> read = read_process_entry((entry.path() / "stat").string()))
            found.push_back(std::move(*read));
    }
    return found;
}

// The value after `key` in a file of "Key: value" lines, such as status or smaps_rollup.
std::optional<long> keyed_number(const std::string& text, std::string_view key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Matches at the line's start. For "Rss:" the line "Rss:   1234 kB" gives 1234, because
        // extraction skips the spaces and stops at the unit.
        if (!line.starts_with(key)) continue;
        std::istringstream value(line.substr(key.size()));
        long number = 0;
        if (value >> number) return number;
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessEntry> read_process_entry(const std::string& stat_path)
{
    Result<std::string> stat = read_file(stat_path);
    if (!stat) return std::nullopt;
    // The name stands in parentheses and may itself hold spaces and parentheses.
    std::size_t open = stat->find('(');
    // rfind takes the last closing parenthesis, so a name such as "a) b" is kept whole.
    std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry entry;
    // atol reads the leading pid digits and stops at the space before the name.
    entry.pid = static_cast<pid_t>(std::atol(stat->c_str()));
    entry.name = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 1));
    // Fields 3 (state) and 4 (parent), then 14 and 15 (utime, stime).
    std::string skipped;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    rest >> entry.state >> entry.parent;
    for (int field = 5; field <= 13; ++field) rest >> skipped;
    // Only the CPU fields are checked; a stat too short to reach them gives none.
    if (!(rest >> user >> system)) return std::nullopt;
    entry.cpu_ticks = user + system;
    return entry;
}

std::vector<ProcessEntry> process_tree(pid_t root)
{
    // Entries point into `all`, which is never resized afterward, so the pointers in children stay
    // valid.
    std::vector<ProcessEntry> all = entries_below("/proc");
    std::multimap<pid_t, const ProcessEntry*> children;
    const ProcessEntry* top = nullptr;
    for (const ProcessEntry& entry : all) {
        children.emplace(entry.parent, &entry);
        if (entry.pid == root) top = &entry;
    }
    std::vector<ProcessEntry> tree;
    if (top == nullptr || top->state == 'Z') return tree;
    tree.push_back(*top);
    // tree is also the queue: each index is visited while its children are appended behind it.
    // Zombie children never enter the queue, so their descendants are left out too.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        auto [first, last] = children.equal_range(tree[next].pid);
        for (auto child = first; child != last; ++child) {
            if (child->second->state != 'Z') tree.push_back(*child->second);
        }
    }
    return tree;
}

std::vector<ProcessEntry> process_threads(pid_t pid) { return entries_below("/proc/" + std::to_string(pid) + "/task"); }

std::optional<SwitchCounts> thread_switches(pid_t pid, pid_t thread)
{
    Result<std::string> status =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
    if (!status) return std::nullopt;
    // The colon in each key stops the voluntary key from matching the nonvoluntary line.
    std::optional<long> voluntary = keyed_number(*status, "voluntary_ctxt_switches:");
    std::optional<long> involuntary = keyed_number(*status, "nonvoluntary_ctxt_switches:");
    if (!voluntary || !involuntary) return std::nullopt;
    return SwitchCounts{static_cast<std::uint64_t>(*voluntary), static_cast<std::uint64_t>(*involuntary)};
}

std::optional<std::uint64_t> thread_run_ns(pid_t pid, pid_t thread)
{
    Result<std::string> stat =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
    if (!stat) return std::nullopt;
    std::istringstream fields(*stat);
    std::uint64_t ns = 0;
    if (fields >> ns) return ns;
    return std::nullopt;
}

std::optional<MemoryUse> memory_use(pid_t pid)
{
    Result<std::string> rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!rollup) return std::nullopt;
    std::optional<long> rss = keyed_number(*rollup, "Rss:");
    std::optional<long> pss = keyed_number(*rollup, "Pss:");
    std::optional<long> anonymous = keyed_number(*rollup, "Anonymous:");
    if (!rss || !pss || !anonymous) return std::nullopt;
    return MemoryUse{*rss, *pss, *anonymous};
}

std::optional<std::vector<std::string>> command_line(pid_t pid)
{
    Result<std::string> command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!command) return std::nullopt;
    std::vector<std::string> words;
    std::size_t at = 0;
    // Stepping past each NUL means a trailing NUL adds no empty word. "a\0b\0" gives a and b, and
    // an empty file gives an empty list, not none.
    while (at < command->size()) {
        std::size_t end = command->find('\0', at);
        if (end == std::string::npos) end = command->size();
        words.push_back(command->substr(at, end - at));
        at = end + 1;
    }
    return words;
}

bool process_alive(pid_t pid)
{
    std::optional<ProcessEntry> entry = read_process_entry("/proc/" + std::to_string(pid) + "/stat");
    return entry && entry->state != 'Z';
}

// Scans every process and keeps one that has a word ending in tovan-protected.mjs and "--port"
// followed by the port as separate words; "--port=8080" as one word does not match.
std::vector<pid_t> studio_processes(std::uint16_t port)
{
    std::vector<pid_t> found;
    for (const ProcessEntry& entry : entries_below("/proc")) {
        if (entry.state == 'Z') continue;
        std::optional<std::vector<std::string>> words = command_line(entry.pid);
        if (!words) continue;
        bool standin = false;
        bool on_port = false;
        for (std::size_t i = 0; i < words->size(); ++i) {
            standin = standin || (*words)[i].ends_with("tovan-protected.mjs");
            on_port = on_port ||
                      ((*words)[i] == "--port" && i + 1 < words->size() && (*words)[i + 1] == std::to_string(port));
        }
        if (standin && on_port) found.push_back(entry.pid);
    }
    return found;
}

} // namespace tovan::launch

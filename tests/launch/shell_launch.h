#pragma once

// How the end-to-end tests and the benchmarks start the real tovan program: in folders of its
// own (home and XDG folders), with the pinned Node.js and the stand-in Studio on a port of its
// own, and how they talk to the stand-in's test controls. Free of any test framework, so that
// the benchmarks link it too.

#include "base/process.h"
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::launch {

// A loopback port nothing listened on a moment ago; 0 when none could be had.
std::uint16_t free_port();

// Asks `check` every `interval` until it answers true; false when `limit` passed first.
bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds limit,
              std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// Where the shell finds Node.js and the Studio (the folder holding tovan-protected.mjs).
struct StudioRuntime {
    std::filesystem::path node;
    std::filesystem::path studio_folder;
};

// Makes the folders of one user's shell below `root`: home, data, the XDG folders (the runtime
// folder private), tmp and workspace.
Status make_shell_folders(const std::filesystem::path& root);

// The environment of a shell whose folders are below `root`, with the Studio on `port`.
std::vector<EnvironmentChange> shell_environment(const std::filesystem::path& root, std::uint16_t port,
                                                 const StudioRuntime& runtime);

// Starts `program` with the environment changes; its standard output and error are appended to
// the file `log`.
Result<Process> start_logged(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::vector<EnvironmentChange>& environment, const std::filesystem::path& log);

// Asks the process to end with `signal`, then kills it when it has not ended within 10 s, and
// reaps it. A process that has ended already is only reaped.
void stop_process(Process& process, int signal);

// A fresh folder under the system's temporary folder, removed with everything in it when the
// owner goes.
class TemporaryFolder {
public:
    static Result<TemporaryFolder> create();
    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;
    TemporaryFolder(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    const std::filesystem::path& path() const { return m_path; }

private:
    explicit TemporaryFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// One run of the real program for a benchmark: fresh folders and a fresh port, stopped with
// SIGTERM (and its folders removed) when the owner goes. `extra` adds or replaces environment
// variables (the Studio inherits them).
class ShellRun {
public:
    static Result<ShellRun> start(const std::filesystem::path& program, const StudioRuntime& runtime,
                                  const std::vector<EnvironmentChange>& extra = {});
    ShellRun(ShellRun&&) noexcept = default;
    ShellRun& operator=(ShellRun&&) = delete;
    ~ShellRun();

    std::uint16_t port() const { return m_port; }
    Process& process() { return m_process; }
    // Starts the program again for the same user and Studio port (a second start, which hands
    // its arguments over to the running one).
    Result<Process> start_again(const std::vector<std::string>& arguments) const;
    pid_t pid() const { return m_process.pid(); }
    // What the program wrote on its standard output and error.
    std::string output() const;

private:
    ShellRun(TemporaryFolder folder, std::uint16_t port, Process process, std::filesystem::path program,
             std::vector<EnvironmentChange> environment)
        : m_folder(std::move(folder)), m_port(port), m_process(std::move(process)), m_program(std::move(program)),
          m_environment(std::move(environment))
    {}
    TemporaryFolder m_folder;
    std::uint16_t m_port;
    Process m_process;
    std::filesystem::path m_program;
    std::vector<EnvironmentChange> m_environment;
};

// The stand-in's record ({pid, pages, ready, calls, results}); an error while it does not answer.
Result<nlohmann::json> standin_log(std::uint16_t port);
// The same with every object's keys in the order the stand-in wrote them, which is the order in
// which the pages received them from the shell.
Result<nlohmann::ordered_json> standin_log_in_order(std::uint16_t port);
// Whether the record lists the page `path` as served and as having reported ready.
bool page_ready(const nlohmann::json& log, std::string_view path);
// Waits at most `limit` until the stand-in served the page `path` and the page reported ready;
// the error holds the stand-in's log as it was last.
Status wait_for_page(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(200));
// Queues a shell command for a page of the stand-in ("/" or "/panel") to call; answers its id.
Result<std::int64_t> standin_invoke(std::uint16_t port, std::string_view page, std::string_view command,
                                    const nlohmann::json& args);
// The same with the request's JSON body as it stands ({page, command, args}), for texts that a
// JSON encoder would not write (lone surrogates).
Result<std::int64_t> standin_invoke_raw(std::uint16_t port, std::string_view body);
// The outcome the page reported for command `id` ({id, page, command, ok, value|error}); an
// error when it has none after `limit`.
Result<nlohmann::json> standin_outcome(std::uint16_t port, std::int64_t id, std::chrono::milliseconds limit);
// Both of the above: a command called from the page and its outcome, waited for at most `limit`.
Result<nlohmann::json> invoke_command(std::uint16_t port, std::string_view page, std::string_view command,
                                      const nlohmann::json& args, std::chrono::milliseconds limit);
// One GET of a test record of the stand-in; the JSON body of its 200 reply.
Result<nlohmann::json> standin_get(std::uint16_t port, std::string_view path);
// One POST of a JSON body to a test control of the stand-in; the JSON body of its 200 reply.
Result<nlohmann::json> standin_post(std::uint16_t port, std::string_view path, const std::string& body);

} // namespace tovan::launch

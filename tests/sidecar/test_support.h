#pragma once

// Small helpers for the sidecar tests: temporary folders, files, fake runtimes and free ports.

#include "base/process.h"
#include "sidecar/studio_process.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes the file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);

// A stand-in runtime: a shell script that prints `output` and exits with `status`.
void write_fake_node(const std::filesystem::path& path, std::string_view output, int status = 0);

// A stand-in runtime that never ends: a shell script that writes its process id into
// `pid_file`, prints `output` (when not empty) and then sleeps for 30 s in the same process.
void write_hanging_node(const std::filesystem::path& path, std::string_view output,
                        const std::filesystem::path& pid_file);

// The process id a script wrote into the file, if it did.
std::optional<pid_t> read_pid_file(const std::filesystem::path& pid_file);

// Whether the process id no longer names a child of this process: it was reaped. Reaps it when
// it is a child that has exited.
bool reaped(pid_t pid);

// The state letter of the process in /proc ('Z' for a zombie); none when there is no such
// process. Asks without reaping.
std::optional<char> process_state(pid_t pid);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
std::uint16_t free_port();

// The value of a variable the test set-up must provide; fails the test without it.
std::string required_environment(const char* name);

// Changes the working folder for the life of the object.
class WorkingFolderChange {
public:
    explicit WorkingFolderChange(const std::filesystem::path& folder);
    ~WorkingFolderChange();
    WorkingFolderChange(const WorkingFolderChange&) = delete;
    WorkingFolderChange& operator=(const WorkingFolderChange&) = delete;

private:
    std::filesystem::path m_previous;
};

// The stand-in Studio (TOVAN_STANDIN_STUDIO, run by TOVAN_NODE) as a real child process, with
// QMP_DATA_DIR set to the given folder and QMP_STOP_ON_STDIN_EOF to "1".
class StandinStudio {
public:
    // What start waits for: the identity file, or only a listening port (for stand-ins told
    // not to write the file).
    enum class Ready { IdentityFile, Listening };

    // Starts it on the port and waits, at most 10 s, until it is ready; null (with a test
    // failure) when it is not.
    static std::unique_ptr<StandinStudio> start(std::uint16_t port, const std::filesystem::path& data_folder,
                                                std::vector<EnvironmentChange> switches = {},
                                                Ready ready = Ready::IdentityFile);
    ~StandinStudio();
    StandinStudio(const StandinStudio&) = delete;
    StandinStudio& operator=(const StandinStudio&) = delete;

    // Ends its standard input and waits at most 5 s for it to stop; then it is killed. The exit
    // status, or none when it had to be killed.
    std::optional<ExitStatus> stop();

    pid_t pid() const { return m_process.pid(); }
    bool running() { return !m_stopped && studio_child_running(m_process); }

private:
    explicit StandinStudio(Process process) : m_process(std::move(process)) {}
    Process m_process;
    bool m_stopped = false;
};

} // namespace tovan::testing

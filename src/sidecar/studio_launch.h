#pragma once

// The Studio child command: what the Studio start runs, with which environment, in which folder,
// and where its output goes. Blocking (folders are created, the log is opened), so it runs on the
// Studio start thread.

#include "base/process.h"
#include "base/result.h"
#include "base/host_context.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// The changes to the shell's environment that the Studio gets: the stop-on-end-of-input switch,
// the shell's version, the Studio data folder (the carried-over one, else QMP_DATA_DIR) made absolute, and the variables that would bind
// it elsewhere or change Node.js itself removed. Fails when QMP_DATA_DIR is relative and the
// working folder is unknown.
Result<std::vector<EnvironmentChange>> studio_environment(const HostContext& host, std::string_view version);

// The folder the Studio should work in, before it is created: QMP_WORKSPACE when absolute, else
// "Tovan" in the Documents folder of the home folder (HOME, else the user database), else
// "Tovan" in HOME. None when no candidate is absolute.
std::optional<std::filesystem::path> studio_workspace_candidate(const HostContext& host);

// The first candidate, created with its parents; the entry script's folder when there is no
// candidate or it cannot be created.
std::filesystem::path studio_working_folder(const HostContext& host, const std::filesystem::path& entry);

struct StudioCommand {
    std::filesystem::path node;
    std::filesystem::path entry;
    std::uint16_t port = 0;
    std::string version;
    // studio.log in the application log folder; none runs the Studio without a log.
    std::optional<std::filesystem::path> log_path;
};

// The process options of the Studio child: Node.js running the entry script with "app",
// "--port", the port, "--host", "127.0.0.1", and a standard-input pipe whose write end the shell
// keeps. Fails only when the Studio data folder cannot be resolved.
Result<ProcessOptions> studio_process_options(const StudioCommand& command, const HostContext& host);

// Starts the child. With a log path the log is truncated and receives both standard output and
// standard error through one open file; when it cannot be opened, or without a log path, both go
// to the null device. The error is the system's text.
Result<Process> launch_studio(const ProcessOptions& options, const std::optional<std::filesystem::path>& log_path);

} // namespace tovan

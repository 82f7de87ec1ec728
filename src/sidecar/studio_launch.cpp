#include "sidecar/studio_launch.h"

#include "base/file.h"
#include "sidecar/studio_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace tovan {

namespace fs = std::filesystem;

namespace {

// The home folder as the user database has it, for a shell started without HOME.
std::optional<std::string> user_database_home()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
}

std::optional<std::string> home_folder(const HostContext& host)
{
    if (auto home = host.non_empty("HOME")) return home;
    return user_database_home();
}

} // namespace

Result<std::vector<EnvironmentChange>> studio_environment(const HostContext& host, std::string_view version)
{
    std::vector<EnvironmentChange> changes{
        EnvironmentChange::set("QMP_STOP_ON_STDIN_EOF", "1"),
        EnvironmentChange::set("QMP_DESKTOP_VERSION", std::string(version)),
    };
    // The Studio may run in another working folder, so a relative data folder is fixed here to
    // mean what it means for the shell.
    if (auto carried = carried_data_folder()) {
        changes.push_back(EnvironmentChange::set("QMP_DATA_DIR", carried->string()));
    } else if (auto data = host.non_empty("QMP_DATA_DIR")) {
        if (data->starts_with('/')) {
            changes.push_back(EnvironmentChange::set("QMP_DATA_DIR", *data));
        } else {
            auto working = host.working_folder();
            if (!working) return fail("Could not resolve the Studio data folder: " + working.error());
            changes.push_back(EnvironmentChange::set("QMP_DATA_DIR", (*working / *data).string()));
        }
    }
    for (const char* name : {"QMP_DOCKER_BIND", "QMP_CLOUD_DAEMON", "NODE_OPTIONS", "QMP_LISTEN_FD"})
        changes.push_back(EnvironmentChange::remove(name));
    return changes;
}

std::optional<fs::path> studio_workspace_candidate(const HostContext& host)
{
    if (auto workspace = host.non_empty("QMP_WORKSPACE"); workspace && workspace->starts_with('/'))
        return fs::path(*workspace);
    // With HOME set and absolute this candidate always exists, so "Tovan" directly in HOME is
    // never reached and not looked at.
    if (auto home = home_folder(host); home && home->starts_with('/')) return fs::path(*home) / "Documents" / "Tovan";
    return std::nullopt;
}

fs::path studio_working_folder(const HostContext& host, const fs::path& entry)
{
    if (auto candidate = studio_workspace_candidate(host)) {
        std::error_code error;
        fs::create_directories(*candidate, error);
        if (!error) return *candidate;
    }
    return entry.parent_path();
}

Result<ProcessOptions> studio_process_options(const StudioCommand& command, const HostContext& host)
{
    auto environment = studio_environment(host, command.version);
    if (!environment) return fail(environment.error());
    // The child changes its working folder before it runs Node.js, so relative paths, which the
    // searches checked against the shell's working folder, are made absolute first.
    std::error_code error;
    auto node = fs::absolute(command.node, error);
    if (error) node = command.node;
    auto entry = fs::absolute(command.entry, error);
    if (error) entry = command.entry;
    ProcessOptions options;
    options.program = node.string();
    options.arguments = {entry.string(), "app", "--port", std::to_string(command.port), "--host", "127.0.0.1"};
    options.environment = std::move(*environment);
    options.working_folder = studio_working_folder(host, entry);
    options.input = StandardInput::Pipe;
    return options;
}

Result<Process> launch_studio(const ProcessOptions& options, const std::optional<fs::path>& log_path)
{
    std::optional<Fd> log;
    if (log_path) {
        if (auto opened = open_for_writing(*log_path)) log = std::move(*opened);
    }
    ProcessOptions launched = options;
    launched.output = log ? &*log : nullptr;
    return Process::spawn(launched);
}

} // namespace tovan

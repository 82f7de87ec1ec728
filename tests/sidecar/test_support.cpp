#include "test_support.h"

#include "base/http.h"
#include "sidecar/studio_identity.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tovan::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "tovan-sidecar-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so the changed pattern is the path of
    // the new folder.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code error;
    // Owner permissions are added back to the root before removal, so a test that made the root
    // unreadable or unwritable does not block cleanup. Errors go to an error_code, so the
    // destructor never throws.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(m_path, error);
}

void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    // trunc replaces any earlier content. Checking the stream after close() catches failures that
    // only show when the buffered data is flushed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("could not write " + path.string());
}

void write_fake_node(const fs::path& path, std::string_view output, int status)
{
    // Builds a two-line script that prints the output once and exits with the status. For output
    // "v20" and status 1 it runs printf '%s\n' 'v20', then exit 1.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' '" + std::string(output) + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void write_hanging_node(const fs::path& path, std::string_view output, const fs::path& pid_file)
{
    // $$ is the shell's pid, and the final exec keeps that pid for the sleep, so the pid file
    // names the process that keeps running.
    std::string script = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n";
    if (!output.empty()) script += "printf '%s\\n' '" + std::string(output) + "'\n";
    script += "exec sleep 30\n";
    write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

std::optional<pid_t> read_pid_file(const fs::path& pid_file)
{
    std::ifstream in(pid_file);
    pid_t pid = 0;
    // A missing file, text that is not a number, and a zero or negative value all give none.
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return pid;
}

bool reaped(pid_t pid)
{
    int status = 0;
    // Returns true only when waitpid fails with ECHILD. A child that is still running gives 0, and
    // a child that has exited is collected by this call and gives its pid, so both return false.
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::optional<char> process_state(pid_t pid)
{
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may hold spaces; the state follows the last ")".
    auto after_name = line.rfind(") ");
    // Guards against a line that ends right after ") ", which has no state letter.
    if (after_name == std::string::npos || after_name + 2 >= line.size()) return std::nullopt;
    return line[after_name + 2];
}

std::uint16_t free_port()
{
    // SOCK_CLOEXEC keeps this short-lived descriptor from leaking into children spawned by other
    // threads.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port, and getsockname reads it back. Once the socket is
    // closed, the port is only likely to stay free.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (bind(fd, raw, sizeof address) != 0 || getsockname(fd, raw, &length) != 0) {
        close(fd);
        throw std::runtime_error("could not bind a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::string required_environment(const char* name)
{
    const char* value = std::getenv(name);
    // An empty value counts as unset. The empty string returned afterwards lets the test go on,
    // already marked failed.
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set; run the tests through ctest";
        return {};
    }
    return value;
}

// The previous folder is recorded before the change, so the destructor can return to it. The
// destructor ignores errors so that it never throws.
WorkingFolderChange::WorkingFolderChange(const fs::path& folder) : m_previous(fs::current_path())
{
    fs::current_path(folder);
}

WorkingFolderChange::~WorkingFolderChange()
{
    std::error_code error;
    fs::current_path(m_previous, error);
}

std::unique_ptr<StandinStudio> StandinStudio::start(std::uint16_t port, const fs::path& data_folder,
                                                    std::vector<EnvironmentChange> switches, Ready ready)
{
    using namespace std::chrono_literals;
    ProcessOptions options;
    options.program = required_environment("TOVAN_NODE");
    options.arguments = {
        required_environment("TOVAN_STANDIN_STUDIO"), "app", "--port", std::to_string(port), "--host", "127.0.0.1"};
    options.environment = {EnvironmentChange::set("QMP_DATA_DIR", data_folder.string()),
                           EnvironmentChange::set("QMP_STOP_ON_STDIN_EOF", "1")};
    // Caller switches are appended after the two default variables.
    options.environment.insert(options.environment.end(), switches.begin(), switches.end());
    options.input = StandardInput::Pipe;
    auto process = Process::spawn(options);
    if (!process.ok()) {
        ADD_FAILURE() << "could not start the stand-in Studio: " << process.error();
        return nullptr;
    }
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<StandinStudio> studio(new StandinStudio(std::move(process).value()));

    auto identity_file = studio_identity_path(data_folder, port);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto exited = studio->m_process.try_wait();
        if (exited.ok() && *exited) {
            ADD_FAILURE() << "the stand-in Studio ended while starting: " << (*exited)->to_string();
            return nullptr;
        }
        bool is_ready =
            ready == Ready::IdentityFile ? fs::exists(identity_file) : LoopbackConnection::connect(port, 200ms).ok();
        if (is_ready) return studio;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the stand-in Studio on port " << port << " was not ready within 10 s";
    return nullptr;
}

std::optional<ExitStatus> StandinStudio::stop()
{
    using namespace std::chrono_literals;
    // Only the first call stops the child. Later calls, including the one from the destructor
    // after an explicit stop, return none.
    if (m_stopped) return std::nullopt;
    m_stopped = true;
    m_process.take_stdin();
    auto status = m_process.wait_until(std::chrono::steady_clock::now() + 5s);
    // wait_until gives an error, none on timeout, or the exit status. Only the last case counts as
    // a stop without killing.
    if (status.ok() && *status) return **status;
    (void)m_process.kill(SIGKILL);
    (void)m_process.wait();
    return std::nullopt;
}

StandinStudio::~StandinStudio() { stop(); }

} // namespace tovan::testing

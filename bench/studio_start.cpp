// How long the real shell takes from its process start to the Studio's page having loaded in
// its main window, against the stand-in Studio, and how much of that is Node.js's own start-up:
// a bare "node -e 0", and the stand-in alone from its start to answering on its port.
//
// Usage: bench_studio_start [--runs N] <tovan> <node> <stand-in folder>
// The shell runs on the display of the environment; every run gets fresh folders and a fresh
// port. The Studio's page reports itself ready to the stand-in once its script has run, which
// is when the page has loaded; the program polls the stand-in for that.

#include "base/http.h"
#include "base/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = 5ms;
constexpr auto run_limit = 60s;

std::uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// The stand-in's record, or nothing while it does not answer.
std::string standin_log(std::uint16_t port)
{
    Result<std::string> request = http_get_request("/standin/log", port);
    if (!request) return {};
    LoopbackRequest exchange;
    exchange.port = port;
    exchange.request = *request;
    exchange.connect_timeout = 100ms;
    LoopbackReply reply = exchange_loopback(exchange);
    return http_status_is_200(reply.bytes, StatusProtocol::Any) ? reply.bytes : std::string();
}

std::optional<double> wait_ms(Clock::time_point start, const std::function<bool()>& done)
{
    while (!done()) {
        if (Clock::now() - start > run_limit) return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Folders {
    Folders()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        for (const char* name : {"home", "data", "xdg-data", "xdg-state", "runtime", "tmp", "workspace"})
            std::filesystem::create_directories(root / name);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    }
    ~Folders() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

void stop(Process& process, int signal)
{
    (void)process.kill(signal);
    if (!process.wait_until(Clock::now() + 10s).value_or(std::nullopt)) {
        (void)process.kill(SIGKILL);
        (void)process.wait();
    }
}

std::optional<double> shell_run(const std::string& tovan, const std::string& node, const std::string& standin)
{
    Folders folders;
    std::uint16_t port = free_port();
    const std::filesystem::path& root = folders.root;
    ProcessOptions options;
    options.program = tovan;
    options.environment = {
        EnvironmentChange::set("HOME", root / "home"),
        EnvironmentChange::set("XDG_DATA_HOME", root / "xdg-data"),
        EnvironmentChange::set("XDG_STATE_HOME", root / "xdg-state"),
        EnvironmentChange::set("XDG_RUNTIME_DIR", root / "runtime"),
        EnvironmentChange::set("TMPDIR", root / "tmp"),
        EnvironmentChange::set("QMP_NODE", node),
        EnvironmentChange::set("QMP_DESKTOP_RUNTIME", standin),
        EnvironmentChange::set("QMP_DATA_DIR", root / "data"),
        EnvironmentChange::set("QMP_WORKSPACE", root / "workspace"),
        EnvironmentChange::set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"),
        EnvironmentChange::set("QMP_DESKTOP_SHELL_PORT", std::to_string(port)),
    };
    Clock::time_point start = Clock::now();
    Result<Process> shell = Process::spawn(options);
    if (!shell) return std::nullopt;
    std::optional<double> ms =
        wait_ms(start, [&] { return standin_log(port).find("\"ready\":[\"/\"") != std::string::npos; });
    stop(*shell, SIGTERM);
    return ms;
}

std::optional<double> node_bare_run(const std::string& node)
{
    ProcessOptions options;
    options.program = node;
    options.arguments = {"-e", "0"};
    Clock::time_point start = Clock::now();
    Result<Process> process = Process::spawn(options);
    if (!process) return std::nullopt;
    Result<ExitStatus> status = process->wait();
    if (!status || !status->success()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<double> standin_alone_run(const std::string& node, const std::string& standin)
{
    Folders folders;
    std::uint16_t port = free_port();
    ProcessOptions options;
    options.program = node;
    options.arguments = {standin + "/tovan-protected.mjs", "app", "--port", std::to_string(port), "--host", "127.0.0.1"};
    options.environment = {EnvironmentChange::set("QMP_DATA_DIR", folders.root / "data"),
                           EnvironmentChange::set("QMP_STOP_ON_STDIN_EOF", "1")};
    options.input = StandardInput::Pipe;
    Clock::time_point start = Clock::now();
    Result<Process> process = Process::spawn(options);
    if (!process) return std::nullopt;
    std::optional<double> ms = wait_ms(start, [&] { return !standin_log(port).empty(); });
    process->take_stdin();
    stop(*process, SIGTERM);
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(const char* what, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%-44s no successful run\n", what);
        return;
    }
    std::printf("%-44s median %7.1f ms  (min %7.1f, max %7.1f, %zu runs)\n", what, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() != 3) {
        std::fprintf(stderr, "usage: bench_studio_start [--runs N] <tovan> <node> <stand-in folder>\n");
        return 2;
    }
    std::vector<double> shell;
    std::vector<double> bare;
    std::vector<double> alone;
    // The three alternate, so that a busy moment of the machine falls on all of them alike.
    for (int run = 0; run < runs; ++run) {
        if (auto ms = shell_run(paths[0], paths[1], paths[2])) shell.push_back(*ms);
        if (auto ms = node_bare_run(paths[1])) bare.push_back(*ms);
        if (auto ms = standin_alone_run(paths[1], paths[2])) alone.push_back(*ms);
    }
    report("tovan start to the Studio page loaded", shell);
    report("  of which: node -e 0", bare);
    report("  of which: stand-in start to answering", alone);
    if (!shell.empty() && !alone.empty()) {
        std::printf("%-44s median %7.1f ms\n", "  the shell's own share (first minus third)", median(shell) - median(alone));
    }
    return shell.empty() ? 1 : 0;
}

// How quickly the real shell maps its panel after the panel shortcut is typed, and what the panel
// costs in memory and processes, against the stand-in Studio.
//
// Usage: bench_panel_show [--shows N] <tovan> <node> <stand-in folder>
// The shell runs on the display of the environment with fresh folders and port. Keys are typed
// through the XTEST extension, as a keyboard would (the shell's key grab sees them); the time
// runs from the press to the MapNotify of the panel's window on the root window. The first show
// builds the panel and loads its page and is reported apart. Memory is the proportional set size
// (PSS) of the shell and every process below it, before the first show and once the panel's page
// has loaded.

#include "base/http.h"
#include "base/process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto step_limit = 60s;
// A hide holds off the next show for 350 ms.
constexpr auto after_hide = 450ms;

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

bool wait_until(const std::function<bool()>& done)
{
    SteadyClock::time_point start = SteadyClock::now();
    while (!done()) {
        if (SteadyClock::now() - start > step_limit) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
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

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        found[std::atoi(entry->d_name)] = ppid;
    }
    ::closedir(proc);
    return found;
}

std::string command_name(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

long pss_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
        rollup.ignore(1024, '\n');
    }
    return 0;
}

struct Footprint {
    long shell_kib = 0;   // the shell's own process
    long total_kib = 0;   // the shell and every process below it (web, network processes)
    int web_processes = 0;
};

Footprint footprint(pid_t shell)
{
    std::map<pid_t, pid_t> all = parents();
    Footprint result;
    for (const auto& [pid, parent] : all) {
        pid_t up = pid;
        bool below = false;
        for (int depth = 0; depth < 16 && up > 1; ++depth) {
            if (up == shell) {
                below = true;
                break;
            }
            auto next = all.find(up);
            if (next == all.end()) break;
            up = next->second;
        }
        if (!below) continue;
        // The stand-in Studio is the shell's child too, but it is not the shell's cost.
        if (pid != shell && command_name(pid).starts_with("node")) continue;
        long kib = pss_kib(pid);
        result.total_kib += kib;
        if (pid == shell) result.shell_kib = kib;
        if (command_name(pid).starts_with("WebKitWebProces")) ++result.web_processes;
    }
    return result;
}

class Keyboard {
public:
    explicit Keyboard(Display* display) : m_display(display) {}
    void type_shortcut()
    {
        for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_z}) key(sym, True);
        for (KeySym sym : {XK_z, XK_Alt_L, XK_Control_L}) key(sym, False);
        XFlush(m_display);
    }

private:
    void key(KeySym sym, Bool press) { XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), press, CurrentTime); }
    Display* m_display;
};

// The next MapNotify or UnmapNotify of a top-level window named `title`; none after the limit.
std::optional<Window> wait_for_map(Display* display, int type, const std::string& title)
{
    SteadyClock::time_point start = SteadyClock::now();
    while (SteadyClock::now() - start < step_limit) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != type) continue;
            Window window = type == MapNotify ? event.xmap.window : event.xunmap.window;
            char* name = nullptr;
            bool named = XFetchName(display, window, &name) && name != nullptr && title == name;
            if (name != nullptr) XFree(name);
            if (named) return window;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    return std::nullopt;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void stop(Process& process)
{
    (void)process.kill(SIGTERM);
    if (!process.wait_until(SteadyClock::now() + 10s).value_or(std::nullopt)) {
        (void)process.kill(SIGKILL);
        (void)process.wait();
    }
}

} // namespace

int main(int argc, char** argv)
{
    int shows = 30;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--shows" && i + 1 < argc)
            shows = std::max(1, std::atoi(argv[++i]));
        else
            positional.push_back(argument);
    }
    if (positional.size() != 3) {
        std::fprintf(stderr, "usage: bench_panel_show [--shows N] <tovan> <node> <stand-in folder>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int xtest_event = 0, xtest_error = 0, major = 0, minor = 0;
    if (display == nullptr || !XTestQueryExtension(display, &xtest_event, &xtest_error, &major, &minor)) {
        std::fprintf(stderr, "bench_panel_show: needs an X display with the XTEST extension\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    Keyboard keyboard(display);

    Folders folders;
    std::uint16_t port = free_port();
    const std::filesystem::path& root = folders.root;
    ProcessOptions options;
    options.program = positional[0];
    options.environment = {
        EnvironmentChange::set("HOME", root / "home"),
        EnvironmentChange::set("XDG_DATA_HOME", root / "xdg-data"),
        EnvironmentChange::set("XDG_STATE_HOME", root / "xdg-state"),
        EnvironmentChange::set("XDG_RUNTIME_DIR", root / "runtime"),
        EnvironmentChange::set("TMPDIR", root / "tmp"),
        EnvironmentChange::set("QMP_NODE", positional[1]),
        EnvironmentChange::set("QMP_DESKTOP_RUNTIME", positional[2]),
        EnvironmentChange::set("QMP_DATA_DIR", root / "data"),
        EnvironmentChange::set("QMP_WORKSPACE", root / "workspace"),
        EnvironmentChange::set("QMP_FLAG_LOCAL_DESKTOP_SHELL", "1"),
        EnvironmentChange::set("QMP_DESKTOP_SHELL_PORT", std::to_string(port)),
    };
    Result<Process> shell = Process::spawn(options);
    if (!shell) {
        std::fprintf(stderr, "bench_panel_show: %s\n", shell.error().c_str());
        return 1;
    }
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "bench_panel_show: %s\n", what);
        stop(*shell);
        return 1;
    };
    if (!wait_until([&] { return standin_log(port).find("\"ready\":[\"/\"") != std::string::npos; }))
        return fail("the Studio's page did not load");
    // Let the main page settle before measuring memory.
    std::this_thread::sleep_for(2s);
    Footprint before = footprint(shell->pid());

    SteadyClock::time_point first_press = SteadyClock::now();
    keyboard.type_shortcut();
    if (!wait_for_map(display, MapNotify, "Tovan panel")) return fail("the panel did not map");
    double first_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - first_press).count();
    if (!wait_until([&] { return standin_log(port).find("\"/panel\"]") != std::string::npos; }))
        return fail("the panel's page did not load");
    std::this_thread::sleep_for(2s);
    Footprint after = footprint(shell->pid());

    std::vector<double> times;
    for (int i = 0; i < shows; ++i) {
        keyboard.type_shortcut();
        if (!wait_for_map(display, UnmapNotify, "Tovan panel")) return fail("the panel did not hide");
        std::this_thread::sleep_for(after_hide);
        SteadyClock::time_point press = SteadyClock::now();
        keyboard.type_shortcut();
        if (!wait_for_map(display, MapNotify, "Tovan panel")) return fail("the panel did not map again");
        times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - press).count());
    }
    stop(*shell);
    XCloseDisplay(display);

    std::printf("panel shortcut press to panel mapped (%d shows after the first)\n", shows);
    std::printf("  first show (builds the panel, page loading): %.1f ms\n", first_ms);
    std::printf("  later shows: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n", percentile(times, 0.5),
                percentile(times, 0.9), percentile(times, 0.0), percentile(times, 1.0));
    std::printf("memory (PSS) and web processes, before the panel and with its page loaded\n");
    std::printf("  shell process: %ld KiB -> %ld KiB (+%ld KiB)\n", before.shell_kib, after.shell_kib,
                after.shell_kib - before.shell_kib);
    std::printf("  shell and its web/network processes: %ld KiB -> %ld KiB (+%ld KiB)\n", before.total_kib,
                after.total_kib, after.total_kib - before.total_kib);
    std::printf("  web processes: %d -> %d\n", before.web_processes, after.web_processes);
    return 0;
}

#include "wayland_desktop.h"

#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace tovan::e2e {

namespace {

using namespace std::chrono_literals;

constexpr const char* SOCKET_NAME = "tovan-wayland";
constexpr auto START_LIMIT = 30s;

bool installed(const char* program)
{
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The X display XWayland listens on, from weston's log line "xserver listening on display :N".
std::optional<std::string> xwayland_display(const std::string& log)
{
    constexpr std::string_view marker = "listening on display ";
    std::size_t at = log.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + marker.size();
    std::size_t end = log.find_first_of(" \n", start);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

std::optional<std::string> missing_wayland_tools()
{
    for (const char* program : {"weston", "Xwayland"}) {
        if (!installed(program)) return std::string(program) + " is not installed (scripts/install-deps installs it)";
    }
    return portal_testing::missing_portal_tools();
}

Result<WaylandDesktop> WaylandDesktop::start(const std::filesystem::path& runtime_folder,
                                             const std::filesystem::path& portal_folder,
                                             portal_testing::PortalBackend backend)
{
    WaylandDesktop desktop(runtime_folder);
    const std::filesystem::path log = runtime_folder / "weston.log";
    Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output) return fail("could not open " + log.string());
    ProcessOptions options;
    options.program = "weston";
    options.arguments = {"--backend=x11-backend.so",
                         std::string("--socket=") + SOCKET_NAME,
                         "--xwayland",
                         "--width=1280",
                         "--height=800",
                         "--idle-time=0"};
    options.environment = {EnvironmentChange::set("XDG_RUNTIME_DIR", runtime_folder.string()),
                           EnvironmentChange::remove("WAYLAND_DISPLAY")};
    options.output = &output;
    Result<Process> weston = Process::spawn(options);
    if (!weston) return fail("could not start weston: " + weston.error());
    desktop.m_weston.emplace(std::move(weston).value());

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    std::optional<std::string> display;
    while (!display || !std::filesystem::exists(runtime_folder / SOCKET_NAME)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("weston did not start in time:\n" + desktop.log());
        if (desktop.m_weston->try_wait().value_or(std::nullopt))
            return fail("weston ended at start:\n" + desktop.log());
        display = xwayland_display(read_file(log).value_or(""));
        std::this_thread::sleep_for(50ms);
    }
    desktop.m_xwayland_display = *display;

    Result<portal_testing::PrivatePortal> portal = portal_testing::PrivatePortal::start(portal_folder, backend);
    if (!portal) return fail(portal.error());
    desktop.m_portal.emplace(std::move(portal).value());
    return desktop;
}

WaylandDesktop::WaylandDesktop(WaylandDesktop&& other) noexcept
    : m_runtime_folder(std::move(other.m_runtime_folder)), m_xwayland_display(std::move(other.m_xwayland_display)),
      m_weston(std::exchange(other.m_weston, std::nullopt)), m_portal(std::exchange(other.m_portal, std::nullopt))
{}

WaylandDesktop::~WaylandDesktop()
{
    m_portal.reset();
    if (!m_weston) return;
    (void)m_weston->kill(SIGTERM);
    if (!m_weston->wait_until(std::chrono::steady_clock::now() + 10s).value_or(std::nullopt)) {
        (void)m_weston->kill(SIGKILL);
        (void)m_weston->wait_until(std::chrono::steady_clock::now() + 10s);
    }
}

std::vector<EnvironmentChange> WaylandDesktop::shell_environment() const
{
    return {
        EnvironmentChange::set("GDK_BACKEND", "wayland"),
        EnvironmentChange::set("WAYLAND_DISPLAY", SOCKET_NAME),
        EnvironmentChange::set("DISPLAY", m_xwayland_display),
        EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", m_portal->bus_address()),
        EnvironmentChange::set("XDG_SESSION_TYPE", "wayland"),
    };
}

std::string WaylandDesktop::log() const
{
    std::string text = "--- weston.log\n" + read_file(m_runtime_folder / "weston.log").value_or("(none)\n");
    if (m_portal) text += m_portal->log();
    return text;
}

} // namespace tovan::e2e

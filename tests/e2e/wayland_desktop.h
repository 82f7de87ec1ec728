#pragma once

// A Wayland desktop of a test's own, for the real program: weston on the test's X display (its
// X11 backend gives it a seat, so keys and pointer work) with XWayland, in the shell's runtime
// folder, and a desktop portal on a private session bus (see private_portal.h). The shell runs
// on it with GDK_BACKEND=wayland and the environment from shell_environment().

#include "../framework/gtk/private_portal.h"
#include "base/process.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovan::e2e {

// weston and XWayland and the portal's tools are installed; otherwise the reason a test skips.
std::optional<std::string> missing_wayland_tools();

class WaylandDesktop {
public:
    // Starts weston with `runtime_folder` as its XDG_RUNTIME_DIR (which must be private), then the
    // portal in `portal_folder`, waiting (bounded) for each.
    static Result<WaylandDesktop> start(const std::filesystem::path& runtime_folder,
                                        const std::filesystem::path& portal_folder,
                                        portal_testing::PortalBackend backend);
    WaylandDesktop(WaylandDesktop&& other) noexcept;
    WaylandDesktop& operator=(WaylandDesktop&&) = delete;
    ~WaylandDesktop();

    // GDK_BACKEND, WAYLAND_DISPLAY, DISPLAY (XWayland's) and DBUS_SESSION_BUS_ADDRESS for the shell.
    std::vector<EnvironmentChange> shell_environment() const;
    const portal_testing::PrivatePortal& portal() const { return *m_portal; }
    // What weston and the portal wrote, for failure messages.
    std::string log() const;

private:
    WaylandDesktop(std::filesystem::path runtime_folder) : m_runtime_folder(std::move(runtime_folder)) {}

    std::filesystem::path m_runtime_folder;
    std::string m_xwayland_display;
    std::optional<Process> m_weston;
    std::optional<portal_testing::PrivatePortal> m_portal;
};

} // namespace tovan::e2e

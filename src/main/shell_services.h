#pragma once

// What the start-up, the setup step and the event handlers need from the rest of the program:
// the Studio process, the panel, the time source, the environment, and how threads are started.
// main() fills it with the real functions; tests fill it with fakes and a manual clock. It is
// shared (read-only) by every handler and thread for the life of the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "framework/app_handle.h"
#include "sidecar/host_context.h"

namespace tovan {

struct ShellServices {
    // The short timers of the handlers (focus-loss check, pending desktop action).
    Clock* clock = &system_clock();
    // The process environment as the handlers read it (temporary folder, update-check switch).
    HostContext host = HostContext::current();
    // The program's command-line arguments, the program path first.
    std::vector<std::string> arguments;
    // Starts a plain detached thread; the real one ends the process with "failed to spawn
    // thread" when the system refuses. Tests track their threads through it.
    std::function<void(const std::string& name, std::function<void()> body)> spawn_thread;

    // --- The Studio process.
    // Starts the Studio start thread unless one runs; returns at once.
    std::function<void(AppHandle app)> start_studio;
    // Stops the Studio child the application holds, if any; blocks until it is gone.
    std::function<void(const AppHandle& app)> stop_studio_on_exit;
    // Shows the Studio start's last status on the splash page again (one that finished loading
    // after the status was sent).
    std::function<void(const AppHandle& app)> replay_studio_status;
    // The port the Studio start fixed, or 4317 while it has not.
    std::function<std::uint16_t(const AppHandle& app)> studio_port;
    // Asks the Studio on `port` whether a meeting is being captured: true when the answer has
    // a recording value and says the capture runs inside the Studio, so that closing the main
    // window must be left to the page. Blocks for as long as the Studio takes to answer.
    std::function<bool(std::uint16_t port)> close_needs_page;
    // Registers the managed state that holds the Studio child (none held yet).
    std::function<void(const AppHandle& app)> register_studio_process;

    // --- The panel.
    // Opens the panel without an anchor, or hides it when it is visible. Any thread.
    std::function<void(const AppHandle& app)> toggle_panel;
    // Hides the panel window when it exists. Any thread.
    std::function<void(const AppHandle& app)> hide_panel;
};

// The services of the running program: the system clock and environment, real detached threads,
// and the given arguments. The Studio and panel functions are left for the caller to fill in.
ShellServices system_shell_services(std::vector<std::string> arguments);

// Starts `body` through the services' thread starter.
void start_thread(const ShellServices& services, const std::string& name, std::function<void()> body);

} // namespace tovan

#pragma once

// What the start-up, the setup step and the event handlers need from the rest of the program:
// the time source, the environment, how threads are started, and the features they drive (the
// Studio process, the panel). main() fills it with the real ones; tests fill it with fakes and a
// manual clock. It is shared (read-only) by every handler and thread for the life of the
// application.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "framework/app_handle.h"
#include "base/host_context.h"
#include "base/thread.h"
#include "confirm/confirm_exchange.h"
#include "panel/panel.h"
#include "sidecar/studio.h"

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
    ThreadStarter spawn_thread;

    // The Studio process; the program's is the sidecar's studio_control().
    std::shared_ptr<StudioControl> studio;
    // The panel; none while the build has no panel.
    std::shared_ptr<PanelControl> panel;
    // The decision confirmation threads; none while the build or the test has none.
    std::shared_ptr<ConfirmControl> confirm;
};

// The services of the running program: the system clock and environment, real detached threads,
// and the given arguments. The features are left for the caller to fill in.
ShellServices system_shell_services(std::vector<std::string> arguments);

// Starts `body` through the services' thread starter.
void start_thread(const ShellServices& services, const std::string& name, std::function<void()> body);

} // namespace tovan

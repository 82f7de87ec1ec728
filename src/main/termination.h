#pragma once

// A termination signal (SIGTERM from the session or a service manager, SIGINT from a terminal,
// SIGHUP) ends the application the way its Quit item does: the event loop ends with the exit
// event, which stops the Studio child. Without this the process would die on the spot and leave
// the exit steps undone.

#include "framework/app_handle.h"

#include <functional>

namespace tovan {

// Installs the signal handlers (once per process) and starts the thread that asks `app` to exit
// with status 0 when one of the signals arrives. A second signal while that quit is still under
// way (the Studio may take its grace to stop) ends the process at once with status 0, after
// `before_forced_exit` (when given) has run. Any thread; call it once the application is built.
// A thread that cannot be started ends the process.
void exit_on_termination_signals(const AppHandle& app, std::function<void(const AppHandle&)> before_forced_exit = {});

} // namespace tovan

#pragma once

// The program's start: chooses the Studio port, builds the compiled-in application context on a
// thread with an 8 MiB stack, records a desktop action from the command line, hands over to a
// running instance or becomes it, then builds the application with its facilities and handlers
// and runs it until it quits.
//
// run_main runs on the process's main thread, which becomes the thread of the event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/context.h"
#include "framework/updater.h"
#include "main/shell_services.h"
#include "platform/platform.h"
#include "base/host_context.h"

namespace tovan {

class AppHandle;

struct StartupDeps {
    // Makes the compiled-in application context; runs on the context thread.
    std::function<AppContext()> build_context;
    // Opens the window system; called only once this process is the running instance.
    std::function<Result<std::unique_ptr<Backend>>()> make_backend;
    // The desktop services, handed to the features once the window system is open and before any
    // window exists; none handed out without it.
    std::function<PlatformServices()> make_platform;
    // The updater facility of the application, when this build has one.
    std::shared_ptr<UpdaterFacility> updater;
    // Called with the application's handle once it is built, before it runs (the program uses
    // it to end the application on a termination signal).
    std::function<void(const AppHandle&)> on_built;
    ShellServices services;
};

// Whether the command line (after the program's own name) holds "--version". The program then
// only prints its version: no window system, instance socket or Studio, so that an update can
// see that a new program starts before it takes the old one's place.
bool version_asked(const std::vector<std::string>& arguments);

// Writes the program's version and a line feed to standard output; answers the exit status.
int print_version();

// The program's exit status: 0 when a running instance took over, 101 when the context could
// not be built, otherwise the event loop's exit code. Ends the process at once on a fatal error
// (the context thread or the application cannot be made, setup fails).
int run_main(const std::vector<std::string>& arguments, const HostContext& host, StartupDeps deps);

} // namespace tovan

#pragma once

// The application's one-time setup: registers the managed states, builds the main window from
// its configuration entry and fits it to its monitor, wires the other features to the
// application and starts the long-lived threads and the Studio.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "framework/app_handle.h"
#include "main/shell_services.h"
#include "main/single_instance.h"

namespace tovan {

// What the start hands to the setup step.
struct SetupContext {
    // Requests of later starts of the program; none when this process does not listen.
    std::optional<InstanceRequests> instance_requests;
    // The desktop-action file for this user and Studio port.
    std::filesystem::path action_file;
    // The Studio port chosen at start (registered as StudioPort).
    std::uint16_t studio_port = 0;
};

// Runs on the main thread once the event loop has started, before any window exists. Fails
// (and the application ends) only when the configuration has no main window entry, a run-time
// command grant is refused, or the main window cannot be built; every later step reports its
// own failures on standard error or ignores them.
Status setup_app(const AppHandle& app, SetupContext context, const ShellServices& services);

} // namespace tovan

// The tovan program: wires the real pieces into the start and runs it.

#include <string>
#include <utility>
#include <vector>

#include "main/app_config.h"
#include "main/shell_services.h"
#include "main/splash_page.h"
#include "main/startup.h"
#include "main/termination.h"
#include "main/window_system.h"
#include "sidecar/host_context.h"
#include "sidecar/studio.h"
#include "sidecar/studio_process.h"

namespace {

using namespace tovan;

// The Studio process and the panel are features of their own; the shell reaches them through
// its services.
void wire_features(ShellServices& services)
{
    services.start_studio = [](AppHandle app) { start_studio(std::move(app)); };
    services.stop_studio_on_exit = [](const AppHandle& app) { stop_studio_on_exit(app); };
    services.studio_port = [](const AppHandle& app) { return studio_port(app); };
    services.replay_studio_status = [](const AppHandle& app) { replay_studio_status(app); };
    services.close_needs_page = [](std::uint16_t port) {
        MeetingCaptureState state = meeting_capture_state(port);
        return state.recording.has_value() && state.in_studio;
    };
    services.register_studio_process = [](const AppHandle& app) { app.manage<StudioProcess>(); };
    // The panel is not part of this build yet: there is nothing to show or hide.
    services.toggle_panel = [](const AppHandle&) {};
    services.hide_panel = [](const AppHandle&) {};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    StartupDeps deps;
    deps.build_context = [] { return build_app_context(splash_assets()); };
    deps.make_backend = open_window_system;
    // A second signal during a slow quit still takes the Studio with it.
    deps.on_built = [](const AppHandle& app) { exit_on_termination_signals_with(app, kill_studio_now); };
    deps.services = system_shell_services(arguments);
    wire_features(deps.services);
    return run_main(arguments, HostContext::current(), std::move(deps));
}

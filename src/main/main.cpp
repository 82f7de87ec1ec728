// The tovan program: wires the real pieces into the start and runs it.

#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/host_context.h"
#include "confirm/confirm_exchange.h"
#include "framework/default_backend.h"
#include "main/app_config.h"
#include "main/shell_services.h"
#include "main/splash_page.h"
#include "main/startup.h"
#include "main/termination.h"
#include "platform/default_platform.h"
#include "sidecar/studio.h"

int main(int argc, char** argv)
{
    using namespace tovan;
    std::vector<std::string> arguments(argv, argv + argc);
    StartupDeps deps;
    deps.build_context = [] { return build_app_context(splash_assets()); };
    deps.make_backend = make_default_backend;
    deps.updater = make_default_updater();
    deps.make_platform = make_default_platform;
    deps.on_built = [](const AppHandle& app) {
        // A second signal during a slow quit, and a fatal error, still take the Studio with them.
        exit_on_termination_signals(app, kill_studio_now);
        set_fatal_cleanup([app] { kill_studio_now(app); });
    };
    deps.services = system_shell_services(arguments);
    deps.services.studio = studio_control();
    deps.services.confirm = confirm_control();
    return run_main(arguments, HostContext::current(), std::move(deps));
}

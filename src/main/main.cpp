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
#include "main/navigation.h"
#include "main/termination.h"
#include "panel/panel_window.h"
#include "platform/default_platform.h"
#include "shell/main_window.h"
#include "shell/product.h"
#include "sidecar/studio.h"

int main(int argc, char** argv)
{
    using namespace tovan;
    // Keeps the program path as the first word, as start_single_instance's argument scan expects.
    std::vector<std::string> arguments(argv, argv + argc);
    // A version request is answered before anything is built.
    if (version_asked(arguments)) return print_version();
    StartupDeps deps;
    // Passed as factories, not built here; run_main decides when to call them.
    deps.build_context = [] { return build_app_context(splash_assets()); };
    deps.make_backend = [] { return make_default_backend(BUNDLE_IDENTIFIER, PRODUCT_NAME); };
    deps.updater = make_default_updater();
    deps.make_platform = make_default_platform;
    deps.on_built = [](const AppHandle& app) {
        // A second signal during a slow quit, and a fatal error, still take the Studio with them.
        exit_on_termination_signals(app, kill_studio_now);
        // The cleanup holds its own copy of the handle, so it can reach the Studio from any later
        // point.
        set_fatal_cleanup([app] { kill_studio_now(app); });
    };
    // The system services come first; the studio, confirm and panel members are filled in after.
    deps.services = system_shell_services(arguments);
    deps.services.studio = studio_control();
    deps.services.confirm = confirm_control();
    // The panel starts its threads with the same starter as the rest of the services, so this must
    // follow their construction.
    deps.services.panel = std::make_shared<PanelWindow>(PanelDeps{
        .start_thread = deps.services.spawn_thread,
        .studio_is_alive = studio_is_alive,
        .show_main_window = show_main_window,
        .navigation_handler =
            [](const AppHandle& app, std::uint16_t port) {
                // A fresh handler for each port the panel is given.
                return panel_navigation_handler(app, hide_panel, show_main_window, port);
            },
        .new_window_handler = deny_new_window_handler,
    });
    return run_main(arguments, HostContext::current(), std::move(deps));
}

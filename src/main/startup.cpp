#include "main/startup.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread.h"
#include "framework/app.h"
#include "main/app_config.h"
#include "main/event_handlers.h"
#include "base/fatal.h"
#include "main/gateway.h"
#include "main/instance_start.h"
#include "main/platform_setup.h"
#include "shell/product.h"
#include "main/setup.h"
#include "shortcuts/panel_shortcut.h"

namespace tovan {

namespace {

// The compiled-in tables are large constant data; building them needs a deeper stack than a
// thread gets by default.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr int context_failed_status = 101;

// Builds the context on a thread of its own and waits for it; none when the thread failed while
// building.
std::optional<AppContext> build_context_on_thread(std::function<AppContext()> build)
{
    auto [sender, receiver] = make_one_shot<AppContext>();
    auto shared_sender = std::make_shared<OneShotSender<AppContext>>(std::move(sender));
    Status started = spawn_detached_thread(
        "generated-ctx",
        [shared_sender, build = std::move(build)] {
            // A failure leaves the sender unused; the waiting start then sees no context.
            try {
                shared_sender->send(build());
            } catch (...) {}
        },
        context_stack_bytes);
    if (!started) fatal_error("unable to create thread with 8MiB stack");
    // Only the thread holds the sender now, so its end wakes the receiver even without a value.
    shared_sender.reset();
    return receiver.receive();
}

} // namespace

bool version_asked(const std::vector<std::string>& arguments)
{
    return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), "--version") != arguments.end();
}

int print_version()
{
    // The same version the running program reports everywhere else.
    std::string line = compiled_version() + "\n";
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

int run_main(const std::vector<std::string>& arguments, const HostContext& host, StartupDeps deps)
{
    std::uint16_t port = startup_studio_port(host);

    std::optional<AppContext> context = build_context_on_thread(std::move(deps.build_context));
    if (!context) {
        log_line(LogLevel::Error, log_prefix::shell, "the generated context failed during creation");
        return context_failed_status;
    }
    context->config.identifier = std::string(BUNDLE_IDENTIFIER);

    InstanceStart instance = start_single_instance(arguments, host, BUNDLE_IDENTIFIER, port, *deps.services.clock);
    if (instance.handed_over) return 0;

    auto services = std::make_shared<const ShellServices>(std::move(deps.services));
    SetupContext setup_context{std::move(instance.requests), instance.action_file, port};

    AppBuilder builder;
    builder.notifications();
    builder.global_shortcuts(on_shortcut_event);
    if (deps.updater) builder.updater(deps.updater);
    builder.command_handler(dispatch_command);
    builder.menu(build_app_menu);
    builder.on_menu_event(handle_menu_event);
    builder.setup([services, setup_context](const AppHandle& app) { return setup_app(app, setup_context, *services); });
    builder.on_page_load(
        [services](const Window& webview, const PageLoadEvent& event) { handle_page_load(*services, webview, event); });
    builder.on_window_event(
        [services](const Window& window, WindowEvent& event) { handle_window_event(*services, window, event); });

    Result<std::unique_ptr<Backend>> backend = deps.make_backend();
    if (!backend) fatal_error("error while building the Tovan desktop app: " + backend.error());
    Result<App> app = builder.build(std::move(*context), std::move(backend).value());
    if (!app) fatal_error("error while building the Tovan desktop app: " + app.error());
    if (deps.make_platform) setup_platform_services(app->handle(), deps.make_platform());
    if (deps.on_built) deps.on_built(app->handle());

    Result<int> code = app->run(
        [services](const AppHandle& handle, const RunEvent& event) { handle_run_event(*services, handle, event); });
    if (!code) fatal_error(code.error());
    return *code;
}

} // namespace tovan

#include "main/setup.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/context.h"
#include "framework/window.h"
#include "framework/window_config.h"
#include "main/app_acl.h"
#include "shell/callers.h"
#include "main/events.h"
#include "main/launch_actions.h"
#include "main/navigation.h"
#include "toast/decision_toasts.h"
#include "shell/product.h"
#include "update/update.h"
#include "shortcuts/shortcut_hub.h"
#include "voice/voice.h"
#include "voice/voice_commands.h"
#include "whisper/speech_downloads.h"

namespace tovan {

namespace {

// What the steps share while setup runs.
struct SetupRun {
    const AppHandle& app;
    SetupContext context;
    const ShellServices& services;
    std::optional<WindowConfig> main_entry;
    std::optional<Window> main_window;
};

using SetupStepBody = Status (*)(SetupRun&);

struct SetupStep {
    std::string_view name;
    SetupStepBody run;
};

Status find_main_window_entry(SetupRun& run)
{
    const auto& windows = run.app.config().windows;
    auto entry = std::find_if(windows.begin(), windows.end(),
                              [](const WindowConfig& window) { return window.label == main_window_label; });
    if (entry == windows.end()) return fail("The application's configuration has no main window entry.");
    run.main_entry = *entry;
    return {};
}

Status register_studio_port(SetupRun& run)
{
    run.app.manage<StudioPort>(StudioPort{run.context.studio_port});
    return {};
}

// Right after the port, so that the Studio hears about confirming as early as possible.
Status start_decision_confirmation_threads(SetupRun& run)
{
    if (run.services.confirm) run.services.confirm->start(run.app, run.context.studio_port);
    return {};
}

Status add_runtime_grants(SetupRun& run)
{
    const AppHandle& app = run.app;
    return add_studio_port_grants(run.context.studio_port,
                                  [&app](const Capability& capability) { return app.add_capability(capability); });
}

Status build_main_window(SetupRun& run)
{
    std::uint16_t port = run.context.studio_port;
    Result<Window> built = WindowBuilder(run.app, *run.main_entry)
                               .on_navigation(main_navigation_handler(port))
                               .on_new_window(main_new_window_handler(run.app, port, *run.services.clock))
                               .build();
    if (!built) return fail(built.error());
    run.main_window = std::move(built).value();
    return {};
}

// A window whose outer size (with the window manager's frame) is larger than its monitor's work
// area in either direction is shrunk to fit and centred on it; a window that fits stays where
// the framework placed it.
Status fit_main_window(SetupRun& run)
{
    const Window& window = *run.main_window;
    Result<std::optional<Monitor>> monitor = window.current_monitor();
    if (!monitor || !*monitor) return {};
    Result<PhysicalSize> size = window.outer_size();
    if (!size) return {};
    PhysicalSize screen = (*monitor)->work_area_size;
    PhysicalPosition origin = (*monitor)->work_area_position;
    if (screen.width == 0 || screen.height == 0) return {};
    if (screen.width >= size->width && screen.height >= size->height) return {};

    PhysicalSize fitted{std::min(screen.width, size->width), std::min(screen.height, size->height)};
    // The size set leaves the frame out; a window that cannot tell has none.
    PhysicalSize frame;
    if (Result<PhysicalSize> inner = window.inner_size();
        inner && inner->width <= size->width && inner->height <= size->height)
        frame = {size->width - inner->width, size->height - inner->height};
    if (fitted.width <= frame.width || fitted.height <= frame.height) return {};
    (void)window.set_size(PhysicalSize{fitted.width - frame.width, fitted.height - frame.height});
    (void)window.set_position(PhysicalPosition{
        origin.x + static_cast<std::int32_t>((screen.width - fitted.width) / 2),
        origin.y + static_cast<std::int32_t>((screen.height - fitted.height) / 2)});
    return {};
}

// Only when the desktop's notification centre can be used; its failures are logged.
Status set_up_decision_notifications(SetupRun& run)
{
    setup_decision_notifications(run.app, run.services.spawn_thread);
    return {};
}

Status start_instance_requests(SetupRun& run)
{
    if (!run.context.instance_requests) return {};
    start_thread(run.services, "instance-requests",
                 [services = run.services, requests = *run.context.instance_requests, app = run.app,
                  action_file = run.context.action_file] {
                     deliver_instance_requests(services, requests, app, action_file);
                 });
    return {};
}

// The panel's shortcut hub and the menu-bar item's state join StudioProcess here, in that
// order, when those features are built.
Status register_feature_states(SetupRun& run)
{
    if (run.services.studio) run.services.studio->register_process(run.app);
    return {};
}

// The pending-update record is applied to the hub's first state before the hub is registered,
// so that no command sees the state without it.
Status register_update_hub(SetupRun& run)
{
    UpdateState state = initial_update_state(run.app.package_info().version, std::string(PRODUCT_DOWNLOAD_PAGE));
    PendingUpdateInputs pending;
    if (Result<std::filesystem::path> folder = run.app.app_data_dir(); folder) pending.app_data_dir = *folder;
    pending.host = run.services.host;
    read_pending_update(pending, state);
    std::shared_ptr<StudioControl> studio = run.services.studio;
    run.app.manage<UpdateHub>(
        std::move(state), run.context.studio_port,
        [studio](const AppHandle& app) {
            if (studio) studio->stop_on_exit(app);
        },
        [studio](AppHandle app) {
            if (studio) studio->start(std::move(app));
        });
    return {};
}

Status start_update_loop(SetupRun& run)
{
    if (!update_loop_enabled(run.services.host)) return {};
    start_thread(run.services, "update-check",
                 [app = run.app, clock = run.services.clock] { update_check_loop(app, *clock); });
    return {};
}

Status start_the_studio(SetupRun& run)
{
    if (run.services.studio) run.services.studio->start(run.app);
    return {};
}

// The folders are named only; the downloads make them when they need them.
Status name_speech_folders(SetupRun& run)
{
    Result<std::filesystem::path> data = run.app.app_data_dir();
    if (!data) return {};
    (void)speech_downloads_of(run.app)->set_folders(*data / "speech-models", *data / "speech-voices");
    return {};
}

Status send_voice_events_to_page(SetupRun& run)
{
    (void)voice_of(run.app)->set_event_sink(make_page_event_sink(run.app, run.context.studio_port));
    return {};
}

// One listener serves both keys. The hub is normally registered with the other feature states;
// an application without it gets one here, so that push-to-talk still reaches dictation.
Status add_voice_key_listeners(SetupRun& run)
{
    (void)run.app.manage<ShortcutHub>(*run.services.clock, run.services.spawn_thread);
    std::shared_ptr<ShortcutHub> hub = run.app.try_state<ShortcutHub>();
    KeyCallback listener = make_push_to_talk_listener(run.app);
    hub->add_key_listener(PushKey::PanelShortcut, "voice", listener);
    hub->add_key_listener(PushKey::Fn, "voice", listener);
    return {};
}

// A step of a feature that this build does not have yet. It does nothing; the feature's own
// work replaces it at its place in the list.
Status feature_not_built(SetupRun&) { return {}; }

// The steps in the order they must run. Only the first five can fail; a failure ends setup.
constexpr SetupStep setup_steps[] = {
    {"find the main window entry", find_main_window_entry},
    {"register the Studio port", register_studio_port},
    {"start the decision confirmation threads", start_decision_confirmation_threads},
    {"add the command grants for the Studio port", add_runtime_grants},
    {"build the main window", build_main_window},
    {"fit the main window to its monitor", fit_main_window},
    {"start the instance request thread", start_instance_requests},
    {"install the Dock menu", feature_not_built},
    {"set up decision notifications", set_up_decision_notifications},
    {"register the Studio process, shortcut and menu-bar states", register_feature_states},
    {"apply the pending update and register the update hub", register_update_hub},
    {"build the menu-bar item", feature_not_built},
    {"hide the main window after a start at login", feature_not_built},
    {"name the speech folders", name_speech_folders},
    {"send voice events to the page", send_voice_events_to_page},
    {"add the push-to-talk voice listeners", add_voice_key_listeners},
    {"install the Fn-key monitors", feature_not_built},
    {"add the quick-task listener", feature_not_built},
    {"register the panel shortcut", feature_not_built},
    {"start the Studio", start_the_studio},
    {"start the meeting poll", feature_not_built},
    {"start the update loop", start_update_loop},
};

} // namespace

Status setup_app(const AppHandle& app, SetupContext context, const ShellServices& services)
{
    SetupRun run{app, std::move(context), services, std::nullopt, std::nullopt};
    for (const SetupStep& step : setup_steps) {
        if (Status done = step.run(run); !done) return done;
    }
    return {};
}

} // namespace tovan

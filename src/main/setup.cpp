#include "main/setup.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "dock/dock_menu.h"
#include "dock/tray.h"
#include "framework/context.h"
#include "framework/window.h"
#include "framework/window_config.h"
#include "main/app_acl.h"
#include "shell/callers.h"
#include "main/event_handlers.h"
#include "main/launch_actions.h"
#include "main/navigation.h"
#include "toast/decision_toasts.h"
#include "shell/product.h"
#include "update/update.h"
#include "shortcuts/shortcut_hub.h"
#include "voice/voice_commands.h"
#include "voice_events/voice.h"
#include "speech_downloads/speech_downloads.h"
#include "panel/panel_window.h"
#include "shortcuts/fn_keys.h"
#include "shortcuts/panel_shortcut.h"
#include "platform/login_item.h"
#include "shell/window_labels.h"

namespace tovan {

namespace {

// What the steps share while setup runs.
struct SetupRun {
    const AppHandle& app;
    SetupContext context;
    const ShellServices& services;
    std::optional<WindowConfig> main_entry;
    std::optional<Window> main_window;
    // What the menu-bar item and the meeting poll drive.
    std::shared_ptr<const TrayDeps> tray;
};

std::shared_ptr<const TrayDeps> tray_deps(const ShellServices& services)
{
    auto deps = std::make_shared<TrayDeps>();
    deps->clock = services.clock;
    deps->start_thread = services.spawn_thread;
    deps->toggle_panel = [panel = services.panel](const AppHandle& app, std::optional<Rect> anchor) {
        if (panel) panel->toggle(app, anchor);
    };
    std::shared_ptr<StudioControl> studio = services.studio;
    deps->reload_studio = [studio](const AppHandle& app) {
        if (studio) studio->attach(app);
    };
    deps->meeting_state = [studio](std::uint16_t port) {
        return studio ? studio->meeting_state(port) : MeetingCaptureState{};
    };
    deps->check_for_updates = [](const AppHandle& app) { check_for_updates(app); };
    return deps;
}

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

// A window whose outer size (with the window manager's frame) is larger than its monitor in
// either direction is shrunk to fit and centred on it; a window that fits stays where the
// framework placed it.
Status fit_main_window(SetupRun& run)
{
    const Window& window = *run.main_window;
    Result<std::optional<Monitor>> monitor = window.current_monitor();
    if (!monitor || !*monitor) return {};
    Result<PhysicalSize> size = window.outer_size();
    if (!size) return {};
    PhysicalSize screen = (*monitor)->size;
    PhysicalPosition origin = (*monitor)->position;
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
    (void)window.set_position(
        PhysicalPosition{origin.x + static_cast<std::int32_t>((screen.width - fitted.width) / 2),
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
    start_thread(
        run.services, "instance-requests",
        [services = run.services, requests = *run.context.instance_requests, app = run.app,
         action_file = run.context.action_file] { deliver_instance_requests(services, requests, app, action_file); });
    return {};
}

// StudioProcess, the shortcut hub and the menu-bar item's state, in that order. The panel's
// state rides along: it only needs the clock.
Status register_feature_states(SetupRun& run)
{
    if (run.services.studio) run.services.studio->register_process(run.app);
    run.app.manage<ShortcutHub>(*run.services.clock, run.services.spawn_thread);
    run.app.manage<TrayState>();
    run.app.manage<PanelState>(*run.services.clock);
    return {};
}

Status install_fn_key_monitors(SetupRun& run)
{
    install_fn_monitors(shortcut_hub(run.app), fn_key_monitor_of(run.app).get());
    return {};
}

// A tap of the panel shortcut opens the panel without an anchor.
Status add_quick_task_listener(SetupRun& run)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(run.app);
    if (!hub || !run.services.panel) return {};
    hub->add_key_listener(PushKey::PanelShortcut, "quick-task",
                          quick_task_listener(run.app, [panel = run.services.panel](const AppHandle& app) {
                              panel->toggle(app, std::nullopt);
                          }));
    return {};
}

// The desktop may answer late (a portal may ask the user first), so the registration waits on a
// thread of its own rather than holding up the main thread.
Status register_the_panel_shortcut(SetupRun& run)
{
    start_thread(run.services, "panel-shortcut", [app = run.app] { register_panel_shortcut(app); });
    return {};
}

// The Dock's entries hand their desktop action to the page like a later start's would.
Status install_the_dock_menu(SetupRun& run)
{
    (void)install_dock_menu(run.app, [services = run.services, app = run.app](DockItemKind kind) {
        dock_action_handler(services, app, static_cast<DesktopAction>(kind));
    });
    return {};
}

// Without the item, closing the main window quits (the close handler finds no item).
Status build_the_tray_item(SetupRun& run)
{
    (void)build_tray_item(run.app, run.tray);
    return {};
}

// Only the menu-bar item can bring a hidden window back, so without it the window shows.
Status hide_after_login_start(SetupRun& run)
{
    const auto& arguments = run.services.arguments;
    bool at_login = std::find(arguments.begin(), arguments.end(), std::string(LOGIN_MARKER)) != arguments.end();
    if (at_login && run.app.tray_by_id(tray_icon_id)) (void)run.main_window->hide();
    return {};
}

Status start_meeting_poll(SetupRun& run)
{
    start_thread(run.services, "meeting-poll", [app = run.app, deps = run.tray] { poll_meeting_capture(app, *deps); });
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
    // The old version may be a large folder; its removal does not hold up the start.
    pending.remove_update_leftovers = [&services = run.services, app = run.app] {
        start_thread(services, "update-leftovers", [app] { remove_update_leftovers(app); });
    };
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

// One listener serves both keys; the hub was registered with the other feature states.
Status add_voice_key_listeners(SetupRun& run)
{
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(run.app);
    if (!hub) return {};
    KeyCallback listener = make_push_to_talk_listener(run.app);
    hub->add_key_listener(PushKey::PanelShortcut, "voice", listener);
    hub->add_key_listener(PushKey::Fn, "voice", listener);
    return {};
}

// The steps in the order they must run. Only the first five can fail; a failure ends setup.
constexpr SetupStep setup_steps[] = {
    {"find the main window entry", find_main_window_entry},
    {"register the Studio port", register_studio_port},
    {"start the decision confirmation threads", start_decision_confirmation_threads},
    {"add the command grants for the Studio port", add_runtime_grants},
    {"build the main window", build_main_window},
    {"fit the main window to its monitor", fit_main_window},
    {"start the instance request thread", start_instance_requests},
    {"install the Dock menu", install_the_dock_menu},
    {"set up decision notifications", set_up_decision_notifications},
    {"register the Studio process, shortcut and menu-bar states", register_feature_states},
    {"apply the pending update and register the update hub", register_update_hub},
    {"build the menu-bar item", build_the_tray_item},
    {"hide the main window after a start at login", hide_after_login_start},
    {"name the speech folders", name_speech_folders},
    {"send voice events to the page", send_voice_events_to_page},
    {"add the push-to-talk voice listeners", add_voice_key_listeners},
    {"install the Fn-key monitors", install_fn_key_monitors},
    {"add the quick-task listener", add_quick_task_listener},
    {"register the panel shortcut", register_the_panel_shortcut},
    {"start the Studio", start_the_studio},
    {"start the meeting poll", start_meeting_poll},
    {"start the update loop", start_update_loop},
};

} // namespace

Status setup_app(const AppHandle& app, SetupContext context, const ShellServices& services)
{
    SetupRun run{app, std::move(context), services, std::nullopt, std::nullopt, tray_deps(services)};
    for (const SetupStep& step : setup_steps) {
        if (Status done = step.run(run); !done) return done;
    }
    return {};
}

} // namespace tovan

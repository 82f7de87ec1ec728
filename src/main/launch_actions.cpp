#include "main/launch_actions.h"

#include <chrono>
#include <string>

#include "framework/window.h"
#include "shell/main_window.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"

namespace tovan {

namespace {

using namespace std::chrono_literals;

// Leaves the Studio page time to set up its page functions after the load finished.
constexpr auto pending_action_delay = 1500ms;

bool panel_is_visible(const AppHandle& app)
{
    auto panel = app.get_window(panel_window_label);
    if (!panel) return false;
    Result<bool> visible = panel->is_visible();
    return visible && *visible;
}

// The main window shows no Studio page that has finished loading (its first blank page, the
// splash page, a Studio page whose scripts have not run yet): the Studio page, whose load takes
// the action file, is yet to come. An action taken now would reach no page function and be lost.
bool studio_page_yet_to_come(const AppHandle& app)
{
    auto settled = app.state_or_default<MainPageSettled>();
    return settled && !settled->studio_loaded.load();
}

} // namespace

void note_main_page_load(const AppHandle& app, bool finished_studio_page)
{
    if (auto settled = app.state_or_default<MainPageSettled>()) settled->studio_loaded.store(finished_studio_page);
}

void deliver_desktop_action(const ShellServices& services, const AppHandle& app, DesktopAction action)
{
    if (action == DesktopAction::Quick) {
        if (!panel_is_visible(app) && services.panel) services.panel->toggle(app, std::nullopt);
        return;
    }
    show_main_window(app);
    call_page_function(app, main_window_label, "tovanDesktopAction", {std::string(desktop_action_word(action))});
}

void deliver_pending_action_later(const ShellServices& services, const AppHandle& app, DesktopAction action)
{
    services.clock->sleep_for(pending_action_delay);
    deliver_desktop_action(services, app, action);
}

void deliver_instance_requests(const ShellServices& services, InstanceRequests requests, const AppHandle& app,
                               const std::filesystem::path& action_file)
{
    while (requests.receive()) {
        if (studio_page_yet_to_come(app)) {
            show_main_window(app);
            continue;
        }
        if (auto action = take_desktop_action(action_file, services.clock->wall_now())) {
            deliver_desktop_action(services, app, *action);
        } else {
            show_main_window(app);
        }
    }
}

void dock_action_handler(const ShellServices& services, const AppHandle& app, DesktopAction action)
{
    deliver_desktop_action(services, app, action);
}

} // namespace tovan

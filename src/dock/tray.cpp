/*
 * Runs the tray icon: its menu, its tooltip and badge, the login-item switch and the
 * meeting-recording poll. Menu and click events go through TrayDeps, which the icon's callbacks
 * keep alive. The Studio page reports working and asking counts, and poll_meeting_capture reports
 * recording, into TrayState under its mutex. Each change posts refresh_tray to the event loop,
 * which copies the counts and redraws the icon, tooltip, title and launcher badge.
 */
#include "dock/tray.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "dock/tray_icon.h"
#include "framework/context.h"
#include "framework/window.h"
#include "shell/callers.h"
#include "shell/main_window.h"
#include "shell/window_labels.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view REFUSAL = "Only the Tovan Studio page can set this.";
constexpr std::string_view LOGIN_ITEM_ID = "login";
constexpr std::string_view LOGIN_TEXT = "Start Tovan when I log in";
constexpr std::string_view LOGIN_FAILED = "Start at login didn't change: ";
constexpr std::string_view NO_LOGIN_ITEM = "this desktop has no login items";
constexpr std::string_view RECORDING_TITLE = "Recording";
// Calls the page's pairing function when it exists, otherwise sets the location hash for the page
// to notice.
constexpr std::string_view PAIR_PHONE_SCRIPT =
    "if(window.tovanPairPhone){window.tovanPairPhone()}else{location.hash='pair-phone'}";
constexpr auto MEETING_POLL_INTERVAL = 5s;

struct TrayServices {
    std::shared_ptr<LoginItem> login_item;
};

std::shared_ptr<LoginItem> platform_login_item(const AppHandle& app)
{
    std::shared_ptr<TrayServices> services = app.try_state<TrayServices>();
    return services ? services->login_item : nullptr;
}

LoginItemOwner login_owner(const AppHandle& app) { return {app.config().identifier, app.config().product_name}; }

// The check mark is read back from the platform rather than assumed from the toggle; on failure
// the item's text shows the error after LOGIN_FAILED.
void switch_login_item(const AppHandle& app)
{
    std::shared_ptr<LoginItem> item = platform_login_item(app);
    Status switched = item ? item->toggle(login_owner(app)) : fail(std::string(NO_LOGIN_ITEM));
    std::optional<TrayIcon> tray = app.tray_by_id(tray_icon_id);
    if (!tray) return;
    (void)tray->set_item_checked(std::string(LOGIN_ITEM_ID), login_item_enabled(app));
    (void)tray->set_item_text(std::string(LOGIN_ITEM_ID),
                              switched ? std::string(LOGIN_TEXT) : std::string(LOGIN_FAILED) + switched.error());
}

void pair_phone(const AppHandle& app)
{
    show_main_window(app);
    if (auto main = app.get_window(main_window_label)) (void)main->eval(std::string(PAIR_PHONE_SCRIPT));
}

} // namespace

// Recording overrides the counts; working 2 and asking 0 give "Tovan · 2 working", and both zero
// give plain "Tovan".
std::string tray_tooltip(std::uint32_t working, std::uint32_t asking, bool recording)
{
    if (recording) return "Tovan: recording a meeting";
    std::string text = "Tovan";
    if (working != 0) text += " \u00B7 " + std::to_string(working) + " working";
    if (asking != 0) text += " \u00B7 " + std::to_string(asking) + " asking";
    return text;
}

Menu tray_menu(bool login_checked)
{
    return Menu{{
        MenuEntry::item("open", "Open Tovan"),
        MenuEntry::item("pair-phone", "Pair your phone"),
        MenuEntry::item("panel", "Show the panel"),
        MenuEntry::item("reload", "Reload Studio"),
        MenuEntry::check(std::string(LOGIN_ITEM_ID), std::string(LOGIN_TEXT), login_checked),
        MenuEntry::item("update", "Check for updates"),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Quit Tovan"),
    }};
}

void setup_tray(const AppHandle& app, std::shared_ptr<LoginItem> login_item)
{
    app.manage<TrayServices>(TrayServices{std::move(login_item)});
}

bool login_item_enabled(const AppHandle& app)
{
    std::shared_ptr<LoginItem> item = platform_login_item(app);
    return item && item->enabled(login_owner(app));
}

// Starts without a badge and with zero counts; refresh_tray brings it up to date later. A failure
// is logged and answered false.
bool build_tray_item(const AppHandle& app, std::shared_ptr<const TrayDeps> deps)
{
    TrayIconConfig config;
    config.id = std::string(tray_icon_id);
    config.icon = draw_tray_icon(IconBadge::None);
    config.icon_is_template = false;
    config.tooltip = tray_tooltip(0, 0, false);
    config.menu = tray_menu(login_item_enabled(app));
    // Left clicks go to on_tray_click, which toggles the panel, so only other clicks open the
    // menu.
    config.menu_on_left_click = false;
    config.on_menu_event = [deps](const AppHandle& handle, const MenuEvent& event) {
        on_tray_menu(handle, event, *deps);
    };
    config.on_icon_event = [deps](const AppHandle& handle, const TrayIconEvent& event) {
        on_tray_click(handle, event, *deps);
    };
    Result<TrayIcon> created = app.create_tray(std::move(config));
    if (created) return true;
    log_line(LogLevel::Warning, log_prefix::shell,
             "no tray icon (" + created.error() + "); closing the window will quit.");
    return false;
}

void on_tray_menu(const AppHandle& app, const MenuEvent& event, const TrayDeps& deps)
{
    const std::string& id = event.id;
    if (id == "open") {
        show_main_window(app);
    } else if (id == "pair-phone") {
        pair_phone(app);
    } else if (id == "panel") {
        if (deps.toggle_panel) deps.toggle_panel(app, std::nullopt);
    } else if (id == "reload") {
        // The reload runs on a named thread and only when both the reload and the thread starter
        // were given.
        if (deps.reload_studio && deps.start_thread)
            deps.start_thread("studio-reload", [app, reload = deps.reload_studio] { reload(app); });
    } else if (id == LOGIN_ITEM_ID) {
        switch_login_item(app);
    } else if (id == "update") {
        if (deps.check_for_updates) deps.check_for_updates(app);
    } else if (id == "quit") {
        app.exit(0);
    }
}

void on_tray_click(const AppHandle& app, const TrayIconEvent& event, const TrayDeps& deps)
{
    // Only a left-button release counts, so a single click toggles once; the icon's rect is passed
    // to position the panel.
    if (event.kind != TrayIconEventKind::Click || event.button != MouseButton::Left ||
        event.button_state != MouseButtonState::Up)
        return;
    if (deps.toggle_panel) deps.toggle_panel(app, event.rect);
}

void refresh_tray(const AppHandle& app)
{
    std::shared_ptr<TrayState> state = app.try_state<TrayState>();
    if (!state) return;
    std::uint32_t working = 0;
    std::uint32_t asking = 0;
    bool recording = false;
    {
        std::lock_guard lock(state->mutex);
        working = state->working;
        asking = state->asking;
        recording = state->recording;
    }
    if (std::optional<TrayIcon> tray = app.tray_by_id(tray_icon_id)) {
        (void)tray->set_tooltip(tray_tooltip(working, asking, recording));
        (void)tray->set_title(recording ? std::optional<std::string>(RECORDING_TITLE) : std::nullopt);
        (void)tray->set_icon(draw_tray_icon(asking != 0 ? IconBadge::Asking : IconBadge::None));
    }
    // Desktops without launcher badges refuse; that is expected and ignored.
    if (auto main = app.get_window(main_window_label))
        (void)main->set_badge_count(asking != 0 ? std::optional<std::int64_t>(asking) : std::nullopt);
}

void tovan_tray_state(CommandCall& call)
{
    if (!caller_is_studio(call.app, call.caller_page)) {
        call.reply.reject(std::string(REFUSAL));
        return;
    }
    if (std::shared_ptr<TrayState> state = call.app.try_state<TrayState>()) {
        std::lock_guard lock(state->mutex);
        // Counts are clamped to TRAY_COUNT_LIMIT; the call resolves even when no TrayState is
        // registered.
        state->working = std::min(call.args.count("working"), TRAY_COUNT_LIMIT);
        state->asking = std::min(call.args.count("asking"), TRAY_COUNT_LIMIT);
    }
    (void)call.app.post([app = call.app] { refresh_tray(app); });
    call.reply.resolve(nullptr);
}

// Blocks its thread: sleeps first, then returns once the event loop has ended, so it must run off
// the main thread.
void poll_meeting_capture(const AppHandle& app, const TrayDeps& deps)
{
    if (!deps.meeting_state) return;
    // Starting at false means a capture that is not recording triggers no refresh; only changes
    // reach the tray.
    bool last = false;
    for (;;) {
        deps.clock->sleep_for(MEETING_POLL_INTERVAL);
        if (!app.event_loop_alive()) return;
        MeetingCaptureState answer = deps.meeting_state(studio_port_of(app));
        bool recording = answer.recording.value_or(false);
        if (recording == last) continue;
        if (std::shared_ptr<TrayState> state = app.try_state<TrayState>()) {
            std::lock_guard lock(state->mutex);
            state->recording = recording;
        }
        (void)app.post([app] { refresh_tray(app); });
        last = recording;
    }
}

} // namespace tovan

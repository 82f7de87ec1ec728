#pragma once

// The menu-bar item: the drawn icon (with a badge while the Studio is asking), a tooltip with the
// Studio's working and asking counts, the title "Recording" while a meeting is recorded, and a
// menu of eight entries. A left click (on release) toggles the panel under the icon; the menu
// opens on a right click. The Studio page reports its counts with tovan_tray_state; a thread
// asks the Studio every 5 s whether a meeting is being recorded. The asking count is also the
// main window's launcher badge where the desktop has one.
//
// Threads: the item is built, refreshed and handled on the main thread; tovan_tray_state runs
// on the task runtime and the meeting poll on its own thread, and both only store into
// TrayState and post refresh_tray.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/thread.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/command_args.h"
#include "framework/geometry.h"
#include "framework/menu.h"
#include "framework/tray.h"
#include "platform/login_item.h"
#include "sidecar/studio.h"

namespace tovan {

// What the page and the meeting poll last reported; both counts at most 999.
struct TrayState {
    std::mutex mutex;
    std::uint32_t working = 0;
    std::uint32_t asking = 0;
    bool recording = false;
};

inline constexpr std::uint32_t TRAY_COUNT_LIMIT = 999;

// What the menu-bar item drives beyond the framework. The setup step fills it.
struct TrayDeps {
    // The meeting poll's 5 s pauses.
    Clock* clock = &system_clock();
    // Starts a plain detached thread; the program's ends the process when the system refuses.
    ThreadStarter start_thread;
    // Opens or hides the panel: under the icon's rectangle after a click, unanchored otherwise.
    std::function<void(const AppHandle&, std::optional<Rect> anchor)> toggle_panel;
    // The body of the "Reload Studio" thread: loads the Studio into the main window again.
    std::function<void(const AppHandle&)> reload_studio;
    // Asks the Studio on the port about a meeting; blocks, never on the main thread.
    std::function<MeetingCaptureState(std::uint16_t port)> meeting_state;
    // "Check for updates", as asked by the user; none in a build without updates.
    std::function<void(const AppHandle&)> check_for_updates;
};

// "Tovan", "Tovan · 2 working · 1 asking", or "Tovan: recording a meeting".
std::string tray_tooltip(std::uint32_t working, std::uint32_t asking, bool recording);

// The eight entries, the "login" check item checked as given.
Menu tray_menu(bool login_checked);

// Gives the menu-bar item the desktop's login item; the first one given stays. Without one the
// "login" entry stays unchecked and a switch says the desktop has no login items.
void setup_tray(const AppHandle& app, std::shared_ptr<LoginItem> login_item);

// Whether the login item exists, as the login item given at setup says; false without one.
bool login_item_enabled(const AppHandle& app);

// Builds the item "tovan" with its menu and handlers. When the framework cannot make it, writes
// "Tovan: no tray icon (<error>); closing the window will quit." to standard error and answers
// false. Main thread.
bool build_tray_item(const AppHandle& app, std::shared_ptr<const TrayDeps> deps);

// The menu's handler. Main thread.
void on_tray_menu(const AppHandle& app, const MenuEvent& event, const TrayDeps& deps);

// A left button's release toggles the panel with the icon's rectangle as its anchor; every
// other icon event is ignored. Main thread.
void on_tray_click(const AppHandle& app, const TrayIconEvent& event, const TrayDeps& deps);

// Brings the item's tooltip, title and icon and the main window's badge in line with TrayState;
// nothing while TrayState is not registered. Failures are ignored. Main thread.
void refresh_tray(const AppHandle& app);

// Command body (arguments "asking" and "working", counts): the Studio's main page stores its
// counts, clamped to 999. Answers null.
void tovan_tray_state(CommandCall& call);
inline constexpr ArgSpec TRAY_STATE_ARGS[] = {{"asking", ArgType::Count}, {"working", ArgType::Count}};

// Thread body: every 5 s asks the Studio whether a meeting is being recorded (only a known
// "true" counts) and, when the answer changed, stores it and posts refresh_tray. Runs for as
// long as the application's event loop does.
void poll_meeting_capture(const AppHandle& app, const TrayDeps& deps);

} // namespace tovan

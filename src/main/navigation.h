#pragma once

// The navigation and new-window handlers of the shell's windows, popups for a page's
// window.open, and closing a window by its label.
//
// Handlers are made when their window is built and capture the Studio port of that moment.
// The framework calls them on the main thread; they never block (the browser is not waited
// for, closes are handed to a thread). Refusals are silent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "framework/app_handle.h"
#include "framework/window.h"

namespace tovan {

// Managed state, one per application, registered on first use. POPUP_COUNTER is raised once
// for every popup about to be built; the popup is labelled "popup-<new value>", so labels are
// never reused within an application.
struct Popups {
    std::atomic<std::uint32_t> POPUP_COUNTER{0};
};

// The label the application's next popup gets ("popup-<n>").
std::string next_popup_label(const AppHandle& app);

// Shared between one popup's navigation handler (main thread) and its watchdog thread.
struct PopupFlags {
    // The popup has loaded an inside page; from then on it navigates like the main window.
    std::atomic<bool> inside{false};
    // The popup's first real navigation has been dealt with.
    std::atomic<bool> settled{false};
};

// The main window: inside pages load, browser pages open in the browser, the rest goes nowhere.
NavigationHandler main_navigation_handler(std::uint16_t port);

// The main window's page asked for a window: inside addresses get a popup window, browser
// addresses open in the browser. A popup not settled within 120 seconds on `clock` is closed.
NewWindowHandler main_new_window_handler(AppHandle app, std::uint16_t port, Clock& clock = system_clock());

// The panel and popups make no windows; browser addresses still open in the browser.
NewWindowHandler deny_new_window_handler(std::uint16_t port);

// The panel keeps its own page; another Studio page brings the main window forward instead,
// through `hide_panel` and `show_main_window` (both called on the main thread).
NavigationHandler panel_navigation_handler(AppHandle app, std::function<void(const AppHandle&)> hide_panel,
                                           std::function<void(const AppHandle&)> show_main_window, std::uint16_t port);

// One popup: its own about:blank loads; its first real navigation either keeps it as an inside
// page (shown and focused) or sends the address to the browser at most once and closes it.
NavigationHandler popup_navigation_handler(AppHandle app, std::string label, std::shared_ptr<PopupFlags> flags,
                                           std::uint16_t port);

// Thread body: after 120 seconds on `clock`, closes the popup unless it has settled.
void popup_watchdog(AppHandle app, std::string label, std::shared_ptr<PopupFlags> flags, Clock& clock);

// Starts a thread running close_window_by_label and returns at once. Any thread.
void close_window_later(const AppHandle& app, std::string label);

// Asks the window to close, like its close button does; nothing when it is gone. Not on the
// main thread's behalf: it waits for the main thread.
void close_window_by_label(const AppHandle& app, const std::string& label);

} // namespace tovan

#pragma once

// The application's answers to the framework's events: run events, page loads, the events of
// the main window and the panel, and the application menu. Also the two main-window operations
// that many features use, show_main_window and report_main_hidden.
//
// The page in the main window learns through two globals whether the window is hidden
// ("window.tovanDesktopHidden") and whether it has the focus ("window.tovanDesktopFocused").
//
// The handle_* functions and build_app_menu are called by the framework on the main thread.
// show_main_window and report_main_hidden may be called from any thread; the framework carries
// their window requests to the main thread. Window requests that fail are ignored throughout.

#include <string_view>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "framework/window.h"
#include "main/shell_services.h"

namespace tovan {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view panel_window_label = "panel";
// The application menu's one item of its own.
inline constexpr std::string_view close_window_item_id = "tovan-close-window";

// Exit: stops the Studio child. Reopen with no visible window: shows the main window.
void handle_run_event(const ShellServices& services, const AppHandle& app, const RunEvent& event);

// A finished load with "retry=1" among its query's pieces starts the Studio; the Studio's main
// page finishing its load in the main window picks up a pending desktop action and delivers it
// 1.5 s later.
void handle_page_load(const ShellServices& services, const Window& webview, const PageLoadEvent& event);

// Events of the main window and the panel; other windows' events are ignored here. A close
// request of the main window is prevented while the menu-bar item exists, and the window is
// hidden instead (or the page is asked, when a meeting is being captured in the Studio).
void handle_window_event(const ShellServices& services, const Window& window, WindowEvent& event);

// The application menu: the application, File ("Close Window", CmdOrCtrl+W), Edit, View, Window
// and Help submenus.
Result<Menu> build_app_menu(const AppHandle& app);

// "Close Window": closes the focused popup, else the main window when it is visible.
void handle_menu_event(const AppHandle& app, const MenuEvent& event);

// Shows, unminimises and focuses the main window, then reports it not hidden.
void show_main_window(const AppHandle& app);

// Sets "window.tovanDesktopHidden" in the main window; nothing without a main window.
void report_main_hidden(const AppHandle& app, bool hidden);

// Thread bodies. 0.4 s after the main window lost the focus, reports it hidden when it is
// minimised or invisible by then.
void report_main_hidden_later(const ShellServices& services, const Window& main);
// A close request of the main window with the menu-bar item present: asks the Studio whether a
// meeting is being captured in it; if so the page decides, otherwise the window hides.
void handle_main_close(const ShellServices& services, const Window& main);

} // namespace tovan

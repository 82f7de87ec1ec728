#pragma once

// The application's answers to the framework's events: run events, page loads, the events of
// the main window and the panel, and the application menu.
//
// The page in the main window learns through the global "window.tovanDesktopFocused" whether
// the window has the focus (and through "window.tovanDesktopHidden", shell/main_window.h,
// whether it is hidden).
//
// The handle_* functions and build_app_menu are called by the framework on the main thread.
// Window requests that fail are ignored throughout.

#include <string_view>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "framework/window.h"
#include "main/shell_services.h"
#include "shell/main_window.h"
#include "shell/window_labels.h"

namespace tovan {

// The application menu's one item of its own.
inline constexpr std::string_view close_window_item_id = "tovan-close-window";

// Exit: stops the Studio child. Reopen with no visible window: shows the main window.
void handle_run_event(const ShellServices& services, const AppHandle& app, const RunEvent& event);

// A finished load with "retry=1" among its query's pieces starts the Studio (and, in the main
// window, lets a page that stopped being reloaded be reloaded again); the Studio's main
// page finishing its load in the main window picks up a pending desktop action and delivers it
// 1.5 s later.
void handle_page_load(const ShellServices& services, const Window& webview, const PageLoadEvent& event);

// Events of the main window and the panel; of other windows only the end of their page's engine
// process (main/page_recovery.h). A close request of the main window is prevented while the
// menu-bar item exists, and the window is hidden instead (or the page is asked, when a meeting
// is being captured in the Studio).
void handle_window_event(const ShellServices& services, const Window& window, WindowEvent& event);

// The application menu: the application, File ("Close Window", CmdOrCtrl+W), Edit, View, Window
// and Help submenus.
Result<Menu> build_app_menu(const AppHandle& app);

// "Close Window": closes the focused popup, else the main window when it is visible.
void handle_menu_event(const AppHandle& app, const MenuEvent& event);

// Thread bodies. 0.4 s after the main window lost the focus, reports it hidden when it is
// minimised or invisible by then.
void report_main_hidden_later(const ShellServices& services, const Window& main);
// A close request of the main window with the menu-bar item present: asks the Studio whether a
// meeting is being captured in it; if so the page decides, otherwise the window hides.
void handle_main_close(const ShellServices& services, const Window& main);

} // namespace tovan

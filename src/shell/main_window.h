#pragma once

// The two main-window operations that many features use. The page in the main window learns
// through the global "window.tovanDesktopHidden" whether the window is hidden.
//
// Any thread: the framework carries the window requests to the main thread. Window requests
// that fail are ignored.

#include "framework/app_handle.h"

namespace tovan {

// Shows, unminimises and focuses the main window, then reports it not hidden.
void show_main_window(const AppHandle& app);

// Sets "window.tovanDesktopHidden" in the main window; nothing without a main window.
void report_main_hidden(const AppHandle& app, bool hidden);

} // namespace tovan

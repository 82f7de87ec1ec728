#pragma once

// Delivering desktop actions: from later starts of the program (through the instance socket and
// the desktop-action file), from a pending action once the Studio page has loaded, and from the
// Dock menu.

#include <atomic>
#include <filesystem>

#include "framework/app_handle.h"
#include "main/desktop_action.h"
#include "main/shell_services.h"
#include "main/single_instance.h"

namespace tovan {

// Managed state: whether the main window's current page is a Studio page that has finished
// loading, so that its page functions can take an action. Set and cleared by the page-load
// handling on the main thread; read by the request thread.
struct MainPageSettled {
    std::atomic<bool> studio_loaded{false};
};

// The page-load handling reports each load of the main window: Started clears the flag,
// Finished sets it when the page is of the Studio's origin.
void note_main_page_load(const AppHandle& app, bool finished_studio_page);

// Quick opens the panel unless it is visible already. New-thread and decisions show the main
// window and hand the word to the page ("window.tovanDesktopAction"); the page decides what it
// means. Any thread.
void deliver_desktop_action(const ShellServices& services, const AppHandle& app, DesktopAction action);

// Thread body: waits 1.5 s, then delivers the action.
void deliver_pending_action_later(const ShellServices& services, const AppHandle& app, DesktopAction action);

// Thread body: for each request of a later start, delivers the action it left in the file, or
// shows the main window when it left none. While the main window shows no Studio page that has finished loading,
// it only shows the window and leaves the file to the Studio page's load. Ends when the channel
// closes.
void deliver_instance_requests(const ShellServices& services, InstanceRequests requests, const AppHandle& app,
                               const std::filesystem::path& action_file);

// The Dock menu's items call this on the main thread.
void dock_action_handler(const ShellServices& services, const AppHandle& app, DesktopAction action);

} // namespace tovan

#pragma once

// The Dock menu: three entries on the application's tile ("New thread", "Tovan it…",
// "Decisions"), each handing a desktop action to the Studio page. Where the desktop has no Dock
// (Linux), the same three entries are the desktop entry's actions, and the setup says so in
// its log line.
//
// Main thread, except dock_item_action and dock_menu_for_delegate, which the Dock calls on
// whichever thread it asks on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/set_once.h"
#include "framework/app_handle.h"
#include "platform/dock.h"

namespace tovan {

// The entry's tag is the kind + 1; the kind is handed on as the desktop action of the same
// number.
enum class DockItemKind : std::uint8_t { NewThread = 0, Quick = 1, Decisions = 2 };

using DockHandler = std::function<void(DockItemKind)>;

// The Dock menu's values, one set per application (registered on first use).
struct DockState {
    // Set once by the setup; a later setup keeps the first.
    SetOnce<DockHandler> DOCK_HANDLER;
    std::mutex mutex;
    // Built on the first request and kept.
    std::optional<DockMenu> menu;
};

std::shared_ptr<DockState> dock_state(const AppHandle& app);

// Gives the Dock menu the desktop's Dock; the first one given stays. Without one the menu is not
// installed.
void setup_dock_menu(const AppHandle& app, std::shared_ptr<Dock> dock);

// The menu: title "Tovan", the three entries in kind order with tags 1 to 3.
DockMenu build_dock_menu();

// The Dock setup: fills DOCK_HANDLER, then adds the menu and item methods to the application
// delegate through the platform's Dock. On failure writes "Tovan: no Dock menu (<reason>)" to
// standard error and answers the reason; the application goes on without Dock entries.
std::optional<std::string> install_dock_menu(const AppHandle& app, DockHandler handler);

// The menu method: the cached menu, built on the first call.
DockMenu dock_menu_for_delegate(const AppHandle& app);

// The item method: tags 1 to 3 call the handler, when it is set, with kinds 0 to 2; other tags
// and no sender do nothing.
void dock_item_action(const AppHandle& app, std::optional<std::int64_t> tag);

} // namespace tovan

/*
 * Installs the Dock menu and routes its entries to a handler. install_dock_menu stores the handler
 * once in DockState, then through the registered Dock finds the application delegate and adds a
 * menu method and an item method. The menu method answers a menu cached under the state's mutex.
 * The item method maps tags 1 to 3 onto DockItemKind and calls the stored handler. Any failure is
 * logged once and answered as the reason.
 */
#include "dock/dock_menu.h"

#include <utility>

#include "base/log.h"
#include "shell/product.h"

namespace tovan {
namespace {

constexpr std::string_view ALREADY_SET = "the Dock menu is already set";
constexpr std::string_view NO_APPLICATION_CLASS = "no NSApplication";
constexpr std::string_view NO_APPLICATION = "no application";
constexpr std::string_view NO_DELEGATE = "the application has no delegate yet";
constexpr std::string_view DESKTOP_ENTRY = "the launcher's entries live in the desktop entry";
constexpr std::string_view METHODS_TAKEN = "the app delegate already answers the Dock menu";

struct DockServices {
    std::shared_ptr<Dock> dock;
};

// Found is the only outcome without a reason; a value outside the switch falls back to the
// no-application-class reason.
std::optional<std::string_view> delegate_reason(DockDelegate found)
{
    switch (found) {
    case DockDelegate::Found:
        return std::nullopt;
    case DockDelegate::NoApplicationClass:
        return NO_APPLICATION_CLASS;
    case DockDelegate::NoApplication:
        return NO_APPLICATION;
    case DockDelegate::NoDelegateYet:
        return NO_DELEGATE;
    case DockDelegate::EntriesInDesktopEntry:
        return DESKTOP_ENTRY;
    }
    return NO_APPLICATION_CLASS;
}

std::optional<std::string_view> add_methods(const AppHandle& app)
{
    std::shared_ptr<DockServices> services = app.try_state<DockServices>();
    // A desktop without the service has no application class to find.
    if (!services || !services->dock) return NO_APPLICATION_CLASS;
    Dock& dock = *services->dock;
    if (std::optional<std::string_view> reason = delegate_reason(dock.find_delegate())) return reason;
    // Both methods are attempted even when the first is refused; the lambdas keep copies of the
    // handle for later Dock calls.
    bool menu_added = dock.add_menu_method([app] { return std::optional<DockMenu>(dock_menu_for_delegate(app)); });
    bool item_added = dock.add_item_method([app](std::optional<std::int64_t> tag) { dock_item_action(app, tag); });
    if (!menu_added || !item_added) return METHODS_TAKEN;
    return std::nullopt;
}

} // namespace

std::shared_ptr<DockState> dock_state(const AppHandle& app) { return app.state_or_default<DockState>(); }

void setup_dock_menu(const AppHandle& app, std::shared_ptr<Dock> dock)
{
    app.manage<DockServices>(DockServices{std::move(dock)});
}

DockMenu build_dock_menu()
{
    return DockMenu{std::string(PRODUCT_NAME), {{"New thread", 1}, {"Tovan it\u2026", 2}, {"Decisions", 3}}};
}

std::optional<std::string> install_dock_menu(const AppHandle& app, DockHandler handler)
{
    std::shared_ptr<DockState> state = dock_state(app);
    std::optional<std::string_view> reason;
    // The handler stays set even when adding the methods fails below, so a later install reports
    // ALREADY_SET without touching the Dock.
    if (!state || !state->DOCK_HANDLER.set(std::move(handler)))
        reason = ALREADY_SET;
    else
        reason = add_methods(app);
    if (!reason) return std::nullopt;
    log_line(LogLevel::Info, log_prefix::shell, "no Dock menu (" + std::string(*reason) + ")");
    return std::string(*reason);
}

DockMenu dock_menu_for_delegate(const AppHandle& app)
{
    std::shared_ptr<DockState> state = dock_state(app);
    // Without state the menu is built fresh on each call and not kept.
    if (!state) return build_dock_menu();
    std::lock_guard lock(state->mutex);
    // Built under the mutex because the Dock may ask from any thread, so only one menu is ever
    // kept.
    if (!state->menu) state->menu = build_dock_menu();
    return *state->menu;
}

void dock_item_action(const AppHandle& app, std::optional<std::int64_t> tag)
{
    // Tag 2 becomes kind 1, Quick; a missing, zero, negative or larger tag does nothing.
    if (!tag || *tag < 1 || *tag > 3) return;
    // try_state does not register a state, so before setup an item does nothing.
    std::shared_ptr<DockState> state = app.try_state<DockState>();
    if (!state) return;
    if (const DockHandler* handler = state->DOCK_HANDLER.get()) (*handler)(static_cast<DockItemKind>(*tag - 1));
}

} // namespace tovan

#pragma once

// Global keys through the desktop portal's GlobalShortcuts interface
// (org.freedesktop.portal.GlobalShortcuts), which Wayland desktops offer in place of key grabs.
// Internal to src/framework/gtk.
//
// Each registered shortcut has a portal session of its own: CreateSession, then BindShortcuts
// with the shortcut's canonical text as its id and the key as the preferred trigger. A
// registration counts only once the portal answered the shortcut bound; the desktop may ask the
// user first, and may bind another key than the one asked for. Activated and Deactivated are
// the key's press and release; ShortcutsChanged (the desktop's own settings changed the key)
// and a session the desktop closes are reported as new bindings. Unregistering closes the
// session.
//
// The portal answers through Request objects and their Response signals. Every registration is
// bounded as a whole (`answer_limit`, from the call to the binding): a portal that does not
// answer in time is a failure, and its session is closed, also when it is made later.
//
// Main thread only: every call, and every answer and report, which come from the main loop.
// Nothing is reported after the object goes.

#include "base/result.h"
#include "framework/backend.h"
#include "framework/shortcut.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// The text the desktop portal takes as a shortcut's preferred trigger: the modifiers CTRL, ALT,
// SHIFT and LOGO, then the key's XKB name, joined by "+" ("CTRL+ALT+z", "SHIFT+LOGO+Page_Up").
std::string portal_trigger(const Shortcut& shortcut);

// Reads the words a desktop describes a bound key with: the portal's trigger text above, the
// "Ctrl+Alt+Z" labels of desktops' settings and GTK's "<Control><Alt>z" accelerators. None
// when they cannot be written as a shortcut: no modifier, a Num Lock modifier, a key without a
// name here, or text that is not a key at all.
std::optional<Shortcut> shortcut_from_trigger(std::string_view description);

struct PortalShortcutsOptions {
    // The whole wait of one registration for the portal's answers.
    std::chrono::milliseconds answer_limit{30000};
    // The application's identifier, which newer portals ask host applications to register with
    // before anything else; "" skips that.
    std::string app_id;
    // The bus to reach the portal on; "" is the session bus.
    std::string bus_address;
};

class PortalShortcuts {
public:
    // Receives presses, releases and new bindings, named by the text each shortcut was
    // registered with.
    using Report = std::function<void(const ShortcutEvent&)>;

    PortalShortcuts(PortalShortcutsOptions options, Report report);
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // The first call reaches the session bus and asks whether the portal offers the interface;
    // without a bus or the interface every registration fails as Unsupported.
    void bind(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer);
    // Fails when the shortcut is not registered here.
    Status unbind(const Shortcut& shortcut);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tovan

#pragma once

// The Dock: the menu of the application's tile. The application framework owns the application
// delegate, so the program adds two methods to the delegate's class: one that answers the
// Dock's menu and one that the menu's entries call with their tag.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovan {

// What looking for the application delegate found.
enum class DockDelegate {
    Found,
    // The system's application class is missing.
    NoApplicationClass,
    // The shared application is missing.
    NoApplication,
    NoDelegateYet,
    // The desktop has no Dock: the launcher's entries come from the application's desktop entry.
    EntriesInDesktopEntry,
};

struct DockMenuEntry {
    std::string title;
    // What the entry's action receives.
    std::int64_t tag = 0;
    bool operator==(const DockMenuEntry&) const = default;
};

struct DockMenu {
    std::string title;
    std::vector<DockMenuEntry> entries;
    bool operator==(const DockMenu&) const = default;
};

class Dock {
public:
    // Answers the Dock's menu; none gives the tile no entries.
    using MenuMethod = std::function<std::optional<DockMenu>()>;
    // Called when an entry is chosen, with the sender's tag (none without a sender).
    using ItemMethod = std::function<void(std::optional<std::int64_t> tag)>;

    virtual ~Dock() = default;

    virtual DockDelegate find_delegate() = 0;
    // Each adds its method to the delegate's class; false when the class has one already.
    virtual bool add_menu_method(MenuMethod method) = 0;
    virtual bool add_item_method(ItemMethod method) = 0;
};

} // namespace tovan

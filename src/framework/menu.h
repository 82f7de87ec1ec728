#pragma once

// Menus: the application menu and the menu of a menu-bar item. A menu is plain data that the
// backend turns into native menus; items are found again by their ids.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/modifiers.h"

namespace tovan {

// Items whose text and action are the menu facility's own.
enum class PredefinedItem {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
    CloseWindow,
};

// Marks a submenu as the system's window menu or help menu.
enum class SubmenuRole { None, Window, Help };

// A key combination of a menu item. `key` is an upper-case letter, a digit, "F1" to "F24" or
// one of the named keys that `parse_accelerator` knows.
struct Accelerator {
    unsigned modifiers = 0; // a set of Modifier bits
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

// Reads accelerator texts such as "CmdOrCtrl+W" or "Shift+Alt+F5". On this platform the command
// key of "CmdOrCtrl" is the Control key.
Result<Accelerator> parse_accelerator(std::string_view text);

enum class MenuEntryKind { Item, Check, Predefined, Separator, Submenu };

struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::Item;
    std::string id;   // Item, Check
    std::string text; // Item, Check, Submenu; About: the application's name
    bool enabled = true;
    bool checked = false;                   // Check
    std::optional<Accelerator> accelerator; // Item
    PredefinedItem predefined = PredefinedItem::About;
    std::string about_version; // About
    SubmenuRole role = SubmenuRole::None;
    std::vector<MenuEntry> children; // Submenu

    // An item with an accelerator text that does not parse gets no accelerator.
    static MenuEntry item(std::string id, std::string text, std::string_view accelerator = {});
    static MenuEntry check(std::string id, std::string text, bool checked);
    static MenuEntry predefined_item(PredefinedItem item);
    static MenuEntry about(std::string name, std::string version);
    static MenuEntry separator();
    static MenuEntry submenu(std::string text, std::vector<MenuEntry> children, SubmenuRole role = SubmenuRole::None);
};

struct Menu {
    std::vector<MenuEntry> entries;
};

// Checks what a backend relies on: item ids are not empty and not used twice in one menu,
// submenus have a title.
Status validate_menu(const Menu& menu);

// The item or check item with this id, searched through the submenus.
MenuEntry* find_menu_item(Menu& menu, std::string_view id);

} // namespace tovan

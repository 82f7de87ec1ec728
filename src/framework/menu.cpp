/*
 * Parses accelerator texts into a modifier set and a key, builds menu entries through named
 * constructors, and walks the entry tree to validate it or to find an item by id. Parsing splits
 * the text on '+', matches every part but the last as a modifier without regard to case, and turns
 * the last part into the key. MenuEntry::item calls the parser and drops an accelerator that
 * fails. validate_menu and find_menu_item both recurse through Submenu children and look at ids
 * only on Item and Check entries.
 */
#include "framework/menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

namespace tovan {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    return text;
}

std::optional<Modifier> accelerator_modifier(std::string_view word)
{
    static const std::array<std::pair<std::string_view, Modifier>, 11> words = {{
        {"cmdorctrl", Modifier::Control},
        {"commandorcontrol", Modifier::Control},
        {"ctrl", Modifier::Control},
        {"control", Modifier::Control},
        {"cmd", Modifier::Super},
        {"command", Modifier::Super},
        {"super", Modifier::Super},
        {"meta", Modifier::Super},
        {"alt", Modifier::Alt},
        {"option", Modifier::Alt},
        {"shift", Modifier::Shift},
    }};
    // Matching ignores case, so "CmdOrCtrl" and "cmdorctrl" both give Control, while "Cmd" gives
    // Super.
    std::string key = lower(word);
    for (const auto& [name, modifier] : words) {
        if (name == key) return modifier;
    }
    return std::nullopt;
}

std::optional<std::string> accelerator_key(std::string_view word)
{
    static const std::array<std::string_view, 19> named = {
        "Space",    "Enter", "Tab",  "Escape", "Backspace", "Delete", "Insert", "Home",  "End",   "PageUp",
        "PageDown", "Up",    "Down", "Left",   "Right",     "Plus",   "Minus",  "Comma", "Period"};
    // A single letter or digit is upper-cased, so "w" and "W" both give the key "W".
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])) != 0)
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
    std::string key = lower(word);
    for (std::string_view name : named) {
        // The table's own spelling is returned, so "pageup" comes back as "PageUp".
        if (lower(name) == key) return std::string(name);
    }
    // Function keys are "f" followed by one or two digits not starting with 0, which rejects "f0"
    // and "f05". The length cap also keeps stoi in range, and "f25" passes this test but fails the
    // 1 to 24 check below.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
        std::all_of(key.begin() + 1, key.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
        key[1] != '0') {
        int number = std::stoi(key.substr(1));
        if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    }
    return std::nullopt;
}

// The ids set is shared across the recursion, so an id must be unique across the whole menu,
// submenus included; the first problem found ends the walk.
Status check_entries(const std::vector<MenuEntry>& entries, std::set<std::string>& ids)
{
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
        case MenuEntryKind::Item:
        case MenuEntryKind::Check:
            if (entry.id.empty()) return fail("The menu item \"" + entry.text + "\" has no id.");
            if (!ids.insert(entry.id).second) return fail("The menu id \"" + entry.id + "\" is used twice.");
            break;
        case MenuEntryKind::Submenu:
            if (entry.text.empty()) return fail("A submenu has no title.");
            if (Status nested = check_entries(entry.children, ids); !nested) return nested;
            break;
        case MenuEntryKind::Predefined:
        case MenuEntryKind::Separator:
            break;
        }
    }
    return {};
}

// The search is depth-first in entry order, so the first match wins and a submenu is searched
// before the entries that follow it.
MenuEntry* find_in(std::vector<MenuEntry>& entries, std::string_view id)
{
    for (MenuEntry& entry : entries) {
        if ((entry.kind == MenuEntryKind::Item || entry.kind == MenuEntryKind::Check) && entry.id == id) return &entry;
        if (entry.kind == MenuEntryKind::Submenu) {
            if (MenuEntry* found = find_in(entry.children, id)) return found;
        }
    }
    return nullptr;
}

} // namespace

Result<Accelerator> parse_accelerator(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        // With npos as the length, substr takes the rest of the text. A trailing '+' leaves an
        // empty last part, so "Ctrl+" ends with an empty key that accelerator_key rejects.
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    const std::string quoted = "\"" + std::string(text) + "\"";
    Accelerator accelerator;
    // Every part but the last is a modifier. With no '+' this loop does not run and the whole text
    // is the key, so an accelerator may hold no modifier.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::optional<Modifier> modifier = accelerator_modifier(parts[i]);
        if (!modifier) return fail("The accelerator " + quoted + " has an unknown modifier.");
        if (has_modifier(accelerator.modifiers, *modifier))
            return fail("The accelerator " + quoted + " names a modifier twice.");
        // E.g. "Shift+Alt+F5" gives 4 | 2 = 6 as modifiers and "F5" as the key.
        accelerator.modifiers = accelerator.modifiers | *modifier;
    }
    std::optional<std::string> key = accelerator_key(parts.back());
    if (!key) return fail("The accelerator " + quoted + " has no key that a menu can use.");
    accelerator.key = std::move(*key);
    return accelerator;
}

MenuEntry MenuEntry::item(std::string id, std::string text, std::string_view accelerator)
{
    MenuEntry entry;
    entry.kind = MenuEntryKind::Item;
    entry.id = std::move(id);
    entry.text = std::move(text);
    if (!accelerator.empty()) {
        // A text that does not parse leaves the accelerator empty instead of failing the
        // constructor.
        if (Result<Accelerator> parsed = parse_accelerator(accelerator)) entry.accelerator = std::move(*parsed);
    }
    return entry;
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool checked)
{
    MenuEntry entry;
    entry.kind = MenuEntryKind::Check;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.checked = checked;
    return entry;
}

MenuEntry MenuEntry::predefined_item(PredefinedItem item)
{
    MenuEntry entry;
    entry.kind = MenuEntryKind::Predefined;
    entry.predefined = item;
    return entry;
}

MenuEntry MenuEntry::about(std::string name, std::string version)
{
    // About is a predefined entry whose text carries the application's name.
    MenuEntry entry = predefined_item(PredefinedItem::About);
    entry.text = std::move(name);
    entry.about_version = std::move(version);
    return entry;
}

MenuEntry MenuEntry::separator()
{
    MenuEntry entry;
    entry.kind = MenuEntryKind::Separator;
    return entry;
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children, SubmenuRole role)
{
    MenuEntry entry;
    entry.kind = MenuEntryKind::Submenu;
    entry.text = std::move(text);
    entry.children = std::move(children);
    entry.role = role;
    return entry;
}

Status validate_menu(const Menu& menu)
{
    std::set<std::string> ids;
    return check_entries(menu.entries, ids);
}

MenuEntry* find_menu_item(Menu& menu, std::string_view id) { return find_in(menu.entries, id); }

} // namespace tovan

#pragma once

// Menus as GTK widgets: the application menu bar and the menu-bar item's menu. Items carry their
// ids, so they can be found again. Main thread only.

#include "framework/menu.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenuShell GtkMenuShell;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace tovan {

struct MenuActions {
    // An item or check item with an id was chosen (a check item has already toggled).
    std::function<void(const std::string& id)> chosen;
    // A predefined item was chosen.
    std::function<void(PredefinedItem item)> predefined;
};

// Appends the entries to `shell`. Accelerators go into `accelerators` when it is not null.
// Predefined items that `predefined_supported` refuses are left out.
void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators,
                     const std::shared_ptr<MenuActions>& actions);

bool predefined_supported(PredefinedItem item);

// The item with this id, searched through submenus; null when there is none.
GtkWidget* find_menu_widget(GtkMenuShell* shell, std::string_view id);

// Changes an item's label, or a check item's state without reporting it as chosen.
Status set_menu_widget_text(GtkMenuShell* shell, std::string_view id, const std::string& text);
Status set_menu_widget_checked(GtkMenuShell* shell, std::string_view id, bool checked);

// GDK's key value and modifier mask for an accelerator; false when GDK has no such key.
bool accelerator_to_gdk(const Accelerator& accelerator, unsigned* keyval, unsigned* modifiers);

} // namespace tovan

/*
 * Builds GTK menu widgets from the framework's menu entries, then finds and updates items by id.
 * fill_menu_shell walks the entries recursively through build_entry, which tags each item or check
 * item with its id under ID_KEY. It also connects the item's activate signal to a heap ChosenData
 * that the signal connection owns and frees. Choosing an item reports its id or its predefined
 * item through the shared MenuActions. The handler id kept under HANDLER_KEY lets
 * set_menu_widget_checked change a check item without reporting it, and accelerator_to_gdk turns
 * accelerator texts into GDK key values and modifier masks.
 */
#include "framework/gtk/gtk_menu.h"

#include <gtk/gtk.h>

#include <array>
#include <utility>

namespace tovan {

namespace {

// Object-data keys on each item widget: the item's id string, which the widget owns, and the id of
// its activate handler.
constexpr const char* ID_KEY = "tovan-menu-id";
constexpr const char* HANDLER_KEY = "tovan-menu-handler";

// Pairs a predefined item with its GTK mnemonic label; an item missing from the table is
// unsupported here.
struct PredefinedLabel {
    PredefinedItem item;
    const char* label;
};

// Mnemonic labels in GTK's own wording.
constexpr std::array PREDEFINED_LABELS{
    PredefinedLabel{PredefinedItem::About, "_About"},
    PredefinedLabel{PredefinedItem::Quit, "_Quit"},
    PredefinedLabel{PredefinedItem::Undo, "_Undo"},
    PredefinedLabel{PredefinedItem::Redo, "_Redo"},
    PredefinedLabel{PredefinedItem::Cut, "Cu_t"},
    PredefinedLabel{PredefinedItem::Copy, "_Copy"},
    PredefinedLabel{PredefinedItem::Paste, "_Paste"},
    PredefinedLabel{PredefinedItem::SelectAll, "Select _All"},
    PredefinedLabel{PredefinedItem::Fullscreen, "_Fullscreen"},
    PredefinedLabel{PredefinedItem::Minimize, "_Minimize"},
    PredefinedLabel{PredefinedItem::Maximize, "_Zoom"},
    PredefinedLabel{PredefinedItem::CloseWindow, "_Close Window"},
};

// Linear search of the table; null for any predefined item not listed, which predefined_supported
// turns into false and fill_menu_shell into an omitted entry.
const char* predefined_label(PredefinedItem item)
{
    for (const PredefinedLabel& entry : PREDEFINED_LABELS) {
        if (entry.item == item) return entry.label;
    }
    return nullptr;
}

// What an item's activate handler needs: the shared actions and either an id or a predefined item,
// the predefined item taking precedence in on_activate.
struct ChosenData {
    std::shared_ptr<MenuActions> actions;
    std::string id;
    std::optional<PredefinedItem> predefined;
};

void on_activate(GtkMenuItem*, gpointer data)
{
    auto* chosen = static_cast<ChosenData*>(data);
    // The handler may rebuild or drop the menu; keep what is needed alive for the call.
    std::shared_ptr<MenuActions> actions = chosen->actions;
    if (chosen->predefined) {
        if (actions->predefined) actions->predefined(*chosen->predefined);
    } else if (actions->chosen) {
        // The id is copied before the call, so the callback's argument stays valid even if the
        // handler destroys this item and with it this ChosenData.
        actions->chosen(std::string(chosen->id));
    }
}

void connect_activate(GtkWidget* item, ChosenData* data)
{
    // The destroy notify deletes the ChosenData when the handler is disconnected or the widget is
    // finalized, so each item frees the one record made for it.
    gulong handler = g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), data,
        +[](gpointer owned, GClosure*) { delete static_cast<ChosenData*>(owned); }, GConnectFlags(0));
    // Stored so that set_menu_widget_checked can block exactly this handler.
    g_object_set_data(G_OBJECT(item), HANDLER_KEY, GSIZE_TO_POINTER(handler));
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, const std::optional<Accelerator>& accelerator)
{
    unsigned keyval = 0;
    unsigned modifiers = 0;
    // Does nothing without a group, without an accelerator, or when GDK knows no such key; the
    // item still works when clicked.
    if (!accelerators || !accelerator || !accelerator_to_gdk(*accelerator, &keyval, &modifiers)) return;
    // GTK_ACCEL_VISIBLE shows the shortcut beside the item's label.
    gtk_widget_add_accelerator(item, "activate", accelerators, keyval, GdkModifierType(modifiers), GTK_ACCEL_VISIBLE);
}

GtkWidget* build_entry(const MenuEntry& entry, GtkAccelGroup* accelerators, const std::shared_ptr<MenuActions>& actions)
{
    switch (entry.kind) {
    case MenuEntryKind::Item:
    case MenuEntryKind::Check: {
        GtkWidget* item = entry.kind == MenuEntryKind::Check ? gtk_check_menu_item_new_with_label(entry.text.c_str())
                                                             : gtk_menu_item_new_with_label(entry.text.c_str());
        // The initial state is set before the activate handler is connected, so it is not reported
        // as chosen.
        if (entry.kind == MenuEntryKind::Check)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        gtk_widget_set_sensitive(item, entry.enabled);
        // The id copy is freed with the widget. Only items and check items carry an id, so
        // find_menu_widget never finds predefined items, separators or submenu headers.
        g_object_set_data_full(G_OBJECT(item), ID_KEY, g_strdup(entry.id.c_str()), g_free);
        connect_activate(item, new ChosenData{actions, entry.id, std::nullopt});
        add_accelerator(item, accelerators, entry.accelerator);
        return item;
    }
    case MenuEntryKind::Predefined: {
        if (!predefined_supported(entry.predefined)) return nullptr;
        // The check above guarantees that the table has a label here.
        std::string label = predefined_label(entry.predefined);
        // For example, the text "Notes" gives "About Notes"; without text the label stays
        // "_About".
        if (entry.predefined == PredefinedItem::About && !entry.text.empty()) label = "About " + entry.text;
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
        // Predefined items get no id: they are reported through actions->predefined and cannot be
        // looked up by id.
        connect_activate(item, new ChosenData{actions, {}, entry.predefined});
        // Only Quit gets a fixed accelerator, Ctrl+Q, translated the same way as entry
        // accelerators ("Q" becomes GDK's q).
        if (entry.predefined == PredefinedItem::Quit)
            add_accelerator(item, accelerators, Accelerator{static_cast<unsigned>(Modifier::Control), "Q"});
        return item;
    }
    case MenuEntryKind::Separator:
        return gtk_separator_menu_item_new();
    case MenuEntryKind::Submenu: {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        // The submenu gets the same accelerator group as its parent, and that group is also passed
        // down to its entries.
        if (accelerators) gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        // Recursion: nested submenus are built the same way, to any depth.
        fill_menu_shell(GTK_MENU_SHELL(submenu), entry.children, accelerators, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        // A submenu with nothing to offer here (Services) would only show an empty list.
        gtk_widget_set_sensitive(item, !entry.children.empty());
        return item;
    }
    }
    // Reached only for a kind value outside the enumeration; the caller then appends nothing.
    return nullptr;
}

// The key names of accelerator texts that differ from GDK's own.
struct KeyName {
    const char* accelerator;
    const char* gdk;
};

// Only these names are renamed; any other name goes to GDK as written, except that single letters
// are lowercased.
constexpr std::array KEY_NAMES{
    KeyName{"Space", "space"},    KeyName{"Enter", "Return"},       KeyName{"Backspace", "BackSpace"},
    KeyName{"PageUp", "Page_Up"}, KeyName{"PageDown", "Page_Down"}, KeyName{"Plus", "plus"},
    KeyName{"Minus", "minus"},    KeyName{"Comma", "comma"},        KeyName{"Period", "period"},
};

} // namespace

bool predefined_supported(PredefinedItem item) { return predefined_label(item) != nullptr; }

void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators,
                     const std::shared_ptr<MenuActions>& actions)
{
    for (const MenuEntry& entry : entries) {
        // Entries that build to null (unsupported predefined items) are skipped, so the shell may
        // hold fewer widgets than there are entries.
        if (GtkWidget* widget = build_entry(entry, accelerators, actions)) gtk_menu_shell_append(shell, widget);
    }
}

GtkWidget* find_menu_widget(GtkMenuShell* shell, std::string_view id)
{
    // Depth-first: each child is checked for its own id before its submenu is searched, and the
    // loop stops at the first match, so with duplicate ids the earliest one in menu order wins.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) {
        auto* widget = static_cast<GtkWidget*>(child->data);
        const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), ID_KEY));
        if (item_id && id == item_id) {
            found = widget;
        } else if (GTK_IS_MENU_ITEM(widget)) {
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
                found = find_menu_widget(GTK_MENU_SHELL(submenu), id);
        }
    }
    // Frees only the list the container handed out, not the widgets in it.
    g_list_free(children);
    return found;
}

Status set_menu_widget_text(GtkMenuShell* shell, std::string_view id, const std::string& text)
{
    GtkWidget* item = find_menu_widget(shell, id);
    if (!item) return fail("The menu has no item \"" + std::string(id) + "\".");
    // Works for check items too, since they derive from GtkMenuItem.
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    return {};
}

Status set_menu_widget_checked(GtkMenuShell* shell, std::string_view id, bool checked)
{
    GtkWidget* item = find_menu_widget(shell, id);
    // Fails for an unknown id, and also for a plain item that has the id but no check box.
    if (!item || !GTK_IS_CHECK_MENU_ITEM(item)) return fail("The menu has no check item \"" + std::string(id) + "\".");
    // Setting the state activates the item, which must not look like the user's choice.
    auto handler = static_cast<gulong>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), HANDLER_KEY)));
    g_signal_handler_block(item, handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_handler_unblock(item, handler);
    return {};
}

bool accelerator_to_gdk(const Accelerator& accelerator, unsigned* keyval, unsigned* modifiers)
{
    std::string name = accelerator.key;
    for (const KeyName& key : KEY_NAMES) {
        if (name == key.accelerator) name = key.gdk;
    }
    // Single letters are lowercased because GDK gives an uppercase letter its own key value: "Q"
    // would otherwise become GDK_KEY_Q rather than GDK_KEY_q.
    if (name.size() == 1) name[0] = static_cast<char>(g_ascii_tolower(name[0]));
    *keyval = gdk_keyval_from_name(name.c_str());
    // Unknown names give GDK_KEY_VoidSymbol; in that case the function returns before writing
    // *modifiers.
    if (*keyval == GDK_KEY_VoidSymbol || *keyval == 0) return false;
    unsigned mask = 0;
    if (has_modifier(accelerator.modifiers, Modifier::Control)) mask |= GDK_CONTROL_MASK;
    // Alt is GDK's first extra modifier, MOD1.
    if (has_modifier(accelerator.modifiers, Modifier::Alt)) mask |= GDK_MOD1_MASK;
    if (has_modifier(accelerator.modifiers, Modifier::Shift)) mask |= GDK_SHIFT_MASK;
    if (has_modifier(accelerator.modifiers, Modifier::Super)) mask |= GDK_SUPER_MASK;
    *modifiers = mask;
    return true;
}

} // namespace tovan

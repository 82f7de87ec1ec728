#pragma once

// The menu-bar item (the tray icon): an icon with a tooltip, an optional title and a menu.
// Its events reach the handlers given with its configuration, on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/events.h"
#include "framework/geometry.h"
#include "framework/image.h"
#include "framework/menu.h"

namespace tovan {

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    std::string id;
    // Where the pointer was.
    PhysicalPoint position;
    // The icon's rectangle on the screen.
    Rect rect;
    // Click and DoubleClick.
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};

using TrayMenuHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconConfig {
    std::string id;
    std::optional<RgbaImage> icon;
    // A template icon is drawn in the menu bar's own colour; a plain one keeps its colours.
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    std::optional<Menu> menu;
    // True opens the menu on a left click; false hands left clicks to the icon-event handler.
    bool menu_on_left_click = true;
    TrayMenuHandler on_menu_event;
    TrayIconEventHandler on_icon_event;
};

// A handle to a menu-bar item. Any thread; requests run on the main thread.
class TrayIcon {
public:
    TrayIcon(AppHandle app, std::string id);

    const std::string& id() const { return m_id; }

    Status set_icon(RgbaImage icon) const;
    Status set_tooltip(std::string tooltip) const;
    // None removes the title.
    Status set_title(std::optional<std::string> title) const;
    // Changes an item of the item's menu, found by its id.
    Status set_item_text(std::string item_id, std::string text) const;
    Status set_item_checked(std::string item_id, bool checked) const;
    // The icon's current rectangle on the screen, none when the system does not tell.
    Result<std::optional<Rect>> rect() const;

private:
    AppHandle m_app;
    std::string m_id;
};

} // namespace tovan

#pragma once

// The labels the shell gives its windows and its menu-bar item, named once for every feature.

#include <string_view>

namespace tovan {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view panel_window_label = "panel";
// Popups that pages open are labelled "popup-1", "popup-2", ... in the order they open.
inline constexpr std::string_view popup_label_prefix = "popup-";
// The menu-bar item; while it exists, closing the main window only hides it.
inline constexpr std::string_view tray_icon_id = "tovan";

} // namespace tovan

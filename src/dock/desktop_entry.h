#pragma once

// The application's desktop entry: how launchers start the program and which entries they offer
// beside it. Linux launchers have no Dock menu; the entry's three actions stand in for it and
// start the program with "--tovan-action=", which a running instance takes over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// The desktop entry for the program installed at `program` (an absolute path). Its icon is
// named after the application's identifier, and so is the windows' class (StartupWMClass), which
// the program gives its windows, so that launchers and docks group them with this entry.
std::string desktop_entry_content(std::string_view program);

// "<identifier>.desktop": the windows' Wayland application id is the identifier too.
std::string desktop_entry_file_name();

// The sizes of the icon in the desktop's icon theme (hicolor).
inline constexpr std::uint32_t APP_ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

} // namespace tovan

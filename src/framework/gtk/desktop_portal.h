#pragma once

// Where the desktop portal answers on the session bus; the appearance watch and the global
// shortcuts both call it there.

namespace tovan {

inline constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

} // namespace tovan

#pragma once

// Plain desktop notifications through libnotify on the session bus.
//
// libnotify's calls wait on the bus for up to 25 seconds, and without a session bus GLib would
// start one through dbus-launch. So the bus and the notification daemon are checked first with
// short, bounded calls: no bus, no daemon or a daemon that cannot be started is an error text
// within a few seconds, never a hang.

#include "base/result.h"

#include <optional>
#include <string>

namespace tovan {

// Whether a session bus can be reached without GLib launching one.
bool session_bus_configured();

// Shows one notification. Any thread; calls are serialised.
Status show_desktop_notification(const std::string& app_name, const std::string& title,
                                 const std::optional<std::string>& body);

} // namespace tovan

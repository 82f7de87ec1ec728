#pragma once

// The Studio main page's notification commands: the permission to notify, the one request for
// it, plain notifications, and the desktop's notification settings.
//
// The permission is not kept by the program: every read combines the notification centre's
// answer with the marker file "notifications-asked" in the application data folder, which
// records that the program has asked once.

#include <filesystem>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/command.h"
#include "platform/notification_centre.h"

namespace tovan {

inline constexpr std::string_view NOTIFICATIONS_ASKED_MARKER = "notifications-asked";

enum class NotificationPermission : std::uint8_t { On = 0, Ask = 1, Pending = 2, Off = 3 };

// "on", "ask", "pending" or "off".
std::string_view notification_permission_name(NotificationPermission permission);

NotificationPermission permission_from(NotificationAuthorization authorization, bool asked);

// The permission now; blocks up to 3 s.
NotificationPermission notification_permission_task(const AppHandle& app, const std::filesystem::path& app_data_folder);

// Asks the user once; blocks up to 600 s. Failed without a usable centre.
PermissionRequestOutcome request_notification_permission_task(const AppHandle& app);

// Command bodies; tovan_notify_settings runs on the main thread, the others as tasks.
void tovan_notify_state(CommandCall& call);
void tovan_notify_enable(CommandCall& call);
void tovan_notify(CommandCall& call);
void tovan_notify_settings(CommandCall& call);
inline constexpr ArgSpec NOTIFY_ARGS[] = {{"title", ArgType::Text}, {"body", ArgType::Text}};

} // namespace tovan

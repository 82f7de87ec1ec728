#pragma once

// What the notification features ask of the desktop's notification centre before they use it:
// whether it can be used at all, and the user's permission to notify. Both block for a few
// seconds at most and run in the blocking pool, never on the main thread.

#include <memory>

#include "framework/app_handle.h"
#include "platform/notification_centre.h"

namespace tovan {

// Gives the notification features the desktop's notification centre; the first one given stays.
// Without one they answer as on a desktop that has none.
void setup_notify(const AppHandle& app, std::shared_ptr<NotificationCentre> centre);

// The centre given at setup; null when the application has none.
std::shared_ptr<NotificationCentre> notification_centre_of(const AppHandle& app);

// Whether the notification centre can be used (on Linux: a notification server answers on the
// session bus).
bool is_app_bundle_executable(const AppHandle& app);

// The permission, read with a 3 s deadline; Unknown without a usable centre.
NotificationAuthorization notification_authorization_status(const AppHandle& app);

} // namespace tovan

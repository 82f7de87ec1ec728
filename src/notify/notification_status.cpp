#include "notify/notification_status.h"

#include <chrono>

#include "platform/platform.h"

namespace tovan {

std::shared_ptr<NotificationCentre> notification_centre_of(const AppHandle& app)
{
    std::shared_ptr<PlatformServices> services = app.try_state<PlatformServices>();
    return services ? services->notification_centre : nullptr;
}

bool is_app_bundle_executable(const AppHandle& app)
{
    std::shared_ptr<NotificationCentre> centre = notification_centre_of(app);
    return centre && centre->available();
}

NotificationAuthorization notification_authorization_status(const AppHandle& app)
{
    std::shared_ptr<NotificationCentre> centre = notification_centre_of(app);
    if (!centre || !centre->available()) return NotificationAuthorization::Unknown;
    return centre->authorization(std::chrono::seconds(3));
}

} // namespace tovan

/*
 * Keeps the notification centre in the application's managed state and answers from it whether
 * notifications can be used and what the user allows. Each call looks the centre up again, and a
 * missing or unavailable centre reads as unusable and as Unknown permission.
 */
#include "notify/notification_status.h"

#include <chrono>

#include <utility>

namespace tovan {
namespace {

struct NotifyServices {
    std::shared_ptr<NotificationCentre> centre;
};

} // namespace

void setup_notify(const AppHandle& app, std::shared_ptr<NotificationCentre> centre)
{
    app.manage<NotifyServices>(NotifyServices{std::move(centre)});
}

std::shared_ptr<NotificationCentre> notification_centre_of(const AppHandle& app)
{
    // try_state yields null when no NotifyServices was ever managed, so every reader then sees no
    // centre.
    std::shared_ptr<NotifyServices> services = app.try_state<NotifyServices>();
    return services ? services->centre : nullptr;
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

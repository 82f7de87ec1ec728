/*
 * Answers the Studio page's notification commands by combining the centre's authorization with a
 * marker file that records the one permission request. Each command first checks its caller
 * through guard_notify_caller, which also yields the data folder. All but the settings command
 * then run their work in the blocking pool and resolve or reject the reply from there. Enabling
 * reads the permission, writes the marker before it asks, and reads the permission again
 * afterwards, so a request the centre did not settle ends in whatever state it then reports.
 */
#include "notify/notify_commands.h"

#include <chrono>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "framework/notification.h"
#include "notify/notification_status.h"
#include "shell/callers.h"
#include "shell/product.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr auto PERMISSION_REQUEST_LIMIT = 600s;
// Only the marker's existence is ever checked; this content is never read back.
constexpr std::string_view ASKED_CONTENT = "asked\n";
constexpr std::string_view WELCOME_TITLE = "Tovan notifications are on";
constexpr std::string_view WELCOME_BODY = "Tovan will tell you here when a Tovan finishes or needs you.";
constexpr std::size_t TITLE_LIMIT = 80;
constexpr std::size_t BODY_LIMIT = 200;

bool asked_before(const std::filesystem::path& folder) { return path_exists(folder / NOTIFICATIONS_ASKED_MARKER); }

// Whole or not at all: a marker left by a failed write would say the request was made.
bool write_asked_marker(const std::filesystem::path& folder)
{
    (void)make_own_folder(folder);
    // The folder's own result is ignored; a folder that could not be made shows up here as a
    // failed write.
    return replace_private_file(folder / NOTIFICATIONS_ASKED_MARKER, ASKED_CONTENT).ok();
}

// Worked path: with no usable centre the authorization is Unknown, so the first call sees Ask,
// writes the marker, gets Failed from the request, shows the welcome notification and re-reads
// Unknown with the marker present, answering "pending".
Result<nlohmann::json> enable_notifications(const AppHandle& app, const std::filesystem::path& folder)
{
    NotificationPermission permission = notification_permission_task(app, folder);
    // Only Ask goes on to a request; On, Off and Pending are answered as they stand.
    if (permission != NotificationPermission::Ask) return nlohmann::json(notification_permission_name(permission));
    // Asked before, or cannot note that we asked: the request is made at most once.
    if (asked_before(folder) || !write_asked_marker(folder))
        return nlohmann::json(notification_permission_name(NotificationPermission::Ask));
    switch (request_notification_permission_task(app)) {
    case PermissionRequestOutcome::Granted:
        return nlohmann::json(notification_permission_name(NotificationPermission::On));
    case PermissionRequestOutcome::Denied:
        return nlohmann::json(notification_permission_name(NotificationPermission::Off));
    case PermissionRequestOutcome::Failed:
        // A request that failed still shows the welcome text; only an error from showing it
        // rejects the command.
        if (Status shown = app.show_notification(Notification{std::string(WELCOME_TITLE), std::string(WELCOME_BODY)});
            !shown)
            return fail(shown.error());
        break;
    case PermissionRequestOutcome::NoAnswer:
        break;
    }
    // The marker exists by now, so an undetermined or unknown authorization reads as "pending",
    // not "ask".
    return nlohmann::json(notification_permission_name(notification_permission_task(app, folder)));
}

Result<nlohmann::json> show_plain_notification(const AppHandle& app, const std::filesystem::path& folder,
                                               const std::string& title, const std::string& body)
{
    // Without permission On nothing is shown and the answer is false, not an error.
    if (notification_permission_task(app, folder) != NotificationPermission::On) return nlohmann::json(false);
    Notification notification;
    notification.title = sanitize_text(title, TITLE_LIMIT);
    // A title that is empty after sanitizing falls back to the product name; an empty body stays
    // unset.
    if (notification.title.empty()) notification.title = PRODUCT_NAME;
    std::string cleaned_body = sanitize_text(body, BODY_LIMIT);
    if (!cleaned_body.empty()) notification.body = std::move(cleaned_body);
    if (Status shown = app.show_notification(notification); !shown) return fail(shown.error());
    return nlohmann::json(true);
}

// Checks the caller, then runs `work` with the data folder in the blocking pool, which answers.
template <typename Work>
void run_for_studio_page(CommandCall& call, Work work)
{
    // A caller the guard refuses is rejected at once on the calling thread, and no work is queued.
    Result<std::filesystem::path> folder = guard_notify_caller(call.app, call.caller_page);
    if (!folder) {
        call.reply.reject(folder.error());
        return;
    }
    (void)call.app.spawn_blocking(
        [reply = call.reply, app = call.app, folder = *folder, work = std::move(work)]() mutable {
            Result<nlohmann::json> answer = work(app, folder);
            if (answer)
                reply.resolve(std::move(*answer));
            else
                reply.reject(answer.error());
        });
}

} // namespace

std::string_view notification_permission_name(NotificationPermission permission)
{
    switch (permission) {
    case NotificationPermission::On:
        return "on";
    case NotificationPermission::Ask:
        return "ask";
    case NotificationPermission::Pending:
        return "pending";
    case NotificationPermission::Off:
        break;
    }
    // Off, and any value outside the four named ones, reads as "off".
    return "off";
}

NotificationPermission permission_from(NotificationAuthorization authorization, bool asked)
{
    switch (authorization) {
    case NotificationAuthorization::Allowed:
        return NotificationPermission::On;
    case NotificationAuthorization::Denied:
        return NotificationPermission::Off;
    case NotificationAuthorization::NotDetermined:
    case NotificationAuthorization::Unknown:
        break;
    }
    // An authorization not yet settled or unreadable gives Pending once the marker exists, Ask
    // before it.
    return asked ? NotificationPermission::Pending : NotificationPermission::Ask;
}

NotificationPermission notification_permission_task(const AppHandle& app, const std::filesystem::path& app_data_folder)
{
    NotificationAuthorization authorization = notification_authorization_status(app);
    // Both the centre and the marker are read on every call; nothing is cached between calls.
    return permission_from(authorization, asked_before(app_data_folder));
}

PermissionRequestOutcome request_notification_permission_task(const AppHandle& app)
{
    std::shared_ptr<NotificationCentre> centre = notification_centre_of(app);
    // No centre, or one that is unavailable, counts as a failed request without asking the user.
    if (!centre || !centre->available()) return PermissionRequestOutcome::Failed;
    return centre->request_permission(PERMISSION_REQUEST_LIMIT);
}

void tovan_notify_state(CommandCall& call)
{
    run_for_studio_page(call, [](const AppHandle& app, const std::filesystem::path& folder) -> Result<nlohmann::json> {
        return nlohmann::json(notification_permission_name(notification_permission_task(app, folder)));
    });
}

void tovan_notify_enable(CommandCall& call) { run_for_studio_page(call, enable_notifications); }

void tovan_notify(CommandCall& call)
{
    // The arguments are read on the calling thread and moved into the task.
    std::string title = call.args.text("title");
    std::string body = call.args.text("body");
    run_for_studio_page(call, [title = std::move(title), body = std::move(body)](const AppHandle& app,
                                                                                 const std::filesystem::path& folder) {
        return show_plain_notification(app, folder, title, body);
    });
}

void tovan_notify_settings(CommandCall& call)
{
    // Only the caller check matters here; the folder it yields goes unused.
    if (Result<std::filesystem::path> folder = guard_notify_caller(call.app, call.caller_page); !folder) {
        call.reply.reject(folder.error());
        return;
    }
    // Resolves true even without a centre, when no settings were opened.
    if (std::shared_ptr<NotificationCentre> centre = notification_centre_of(call.app)) centre->open_settings();
    call.reply.resolve(true);
}

} // namespace tovan

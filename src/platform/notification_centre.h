#pragma once

// The desktop's notification centre beyond plain notifications (which are the framework's
// facility): whether it can be used, the permission to notify, notifications of a category with
// action buttons, and the user's responses to them.
//
// On Linux the centre is the freedesktop notification server on the session bus. Calls that
// ask the centre block for a bounded time and are made from threads that may block, never from
// the main thread, unless a member says otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovan {

enum class NotificationAuthorization : std::uint8_t {
    Allowed = 0,
    Denied = 1,
    NotDetermined = 2,
    // No answer in time, or no centre to ask.
    Unknown = 3,
};

enum class PermissionRequestOutcome : std::uint8_t {
    Denied = 0,
    Granted = 1,
    // The centre answered with an error, or there is no centre to ask.
    Failed = 2,
    NoAnswer = 3,
};

struct NotificationActionSpec {
    std::string identifier;
    std::string title;
    bool authentication_required = false;
    bool destructive = false;

    bool operator==(const NotificationActionSpec&) const = default;
};

// A kind of notification with its buttons.
struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationActionSpec> actions;

    bool operator==(const NotificationCategory&) const = default;
};

// The user pressed a button of a notification (`action` is its identifier), or clicked the
// notification itself (`action` is NOTIFICATION_DEFAULT_ACTION).
struct NotificationResponse {
    std::string action;
    // The identifier the notification was posted with.
    std::string request_identifier;
};

// The action identifier of a click on the notification itself.
inline constexpr std::string_view NOTIFICATION_DEFAULT_ACTION = "default";

class NotificationCentre {
public:
    using ResponseHandler = std::function<void(const NotificationResponse&)>;

    virtual ~NotificationCentre() = default;

    // Whether the centre can be used at all. Bounded to a few seconds; any thread.
    virtual bool available() = 0;

    // The user's permission to notify, within `limit`; Unknown when there is no answer.
    virtual NotificationAuthorization authorization(std::chrono::milliseconds limit) = 0;

    // Asks the user for the permission, waiting at most `limit` for the answer.
    virtual PermissionRequestOutcome request_permission(std::chrono::milliseconds limit) = 0;

    // Main thread. Makes `category` the one category of the application's notifications and
    // `handler` the receiver of every response, which it calls on the main thread. Fails when
    // responses cannot be received.
    virtual Status register_category(const NotificationCategory& category, ResponseHandler handler) = 0;

    // The categories as the centre lists them; none when it does not list them within `limit`.
    virtual std::optional<std::vector<NotificationCategory>> registered_categories(std::chrono::milliseconds limit) = 0;

    // Posts a notification of the registered category under `request_identifier` (a second
    // post under the same identifier replaces the first). True when the centre accepted it
    // within `limit`.
    virtual bool post(const std::string& request_identifier, const std::string& title, const std::string& body,
                      std::chrono::milliseconds limit) = 0;

    // Opens the desktop's settings of the application's notifications, where the desktop has
    // such a page; returns at once.
    virtual void open_settings() = 0;
};

} // namespace tovan

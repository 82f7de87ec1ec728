#pragma once

#include <optional>
#include <string>

namespace tovan {

// A plain desktop notification, shown through AppHandle::show_notification.
struct Notification {
    std::string title;
    std::optional<std::string> body;
};

} // namespace tovan

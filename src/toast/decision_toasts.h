#pragma once

// Decision notifications: a notification with the buttons "Allow once" and "Deny" by which the
// user answers a decision that the Studio main page waits for. The answer goes back to the page
// only, as a call of window.tovanToastDecision in the main window (a "toast"); nothing here
// talks to the Studio server.
//
// A notification is posted under the request identifier "tovan-decision:<taskId>:<requestId>";
// a response is matched by parsing that identifier alone, so the program keeps no record of the
// notifications it posted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/set_once.h"
#include "base/thread.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "platform/notification_centre.h"

namespace tovan {

enum class DecisionAction : std::uint8_t { Deny = 0, AllowOnce = 1, Open = 2 };

// The action of a response's action identifier; none for any other (a dismissal, say).
std::optional<DecisionAction> decision_action_of(std::string_view action_identifier);

// "cancelled", "allow-once" or "open".
std::string_view decision_page_word(DecisionAction action);

// The one category of decision notifications, "tovan-decision", with its two buttons.
NotificationCategory decision_category();

using DecisionHandler = std::function<void(const std::string& task_id, const std::string& request_id, DecisionAction)>;

using ThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;

// Managed state: the decision handler, set once (at setup, or when a notification server first
// answers) and never replaced, and how that setup starts its thread.
struct DecisionNotifications {
    SetOnce<DecisionHandler> DECISION_HANDLER;
    SetOnce<ThreadStarter> spawn_thread;
};

std::shared_ptr<DecisionNotifications> decision_notifications_state(const AppHandle& app);

// Main thread. Calls window.tovanToastDecision(<taskId>, <requestId>, <page word>) in the main
// window, bringing the window forward first for Allow once and Open. Invalid ids do nothing.
void deliver_toast_decision(const AppHandle& app, std::string_view task_id, std::string_view request_id,
                            DecisionAction action);

// Main thread. Hands a response to the decision handler when its identifier parses and its
// action is one of the three; anything else is dropped.
void decision_notification_response(const AppHandle& app, const NotificationResponse& response);

// "tovan-decision [tovan-deny "Deny" destructive] [tovan-allow-once "Allow once"
// authentication-required]", categories joined by "; ".
std::string describe_categories(const std::vector<NotificationCategory>& categories);

// Main thread, once at setup: when the notification centre can be used, sets the decision
// handler, registers the category and its response handler, and starts a thread that logs the
// buttons the centre lists (within 3 s). When it cannot be used yet (a server that starts later),
// the first post that finds it usable does the same.
void setup_decision_notifications(const AppHandle& app, const ThreadStarter& spawn_thread);

// Blocking (up to 3 s for the permission and 3 s for the post); false when the centre cannot
// be used, notifications are not allowed or the centre refused. The first post that finds the
// centre usable sets the decision notifications up, on the main thread, if setup could not.
bool post_decision_notification_task(const AppHandle& app, const std::string& identifier, const std::string& title,
                                     const std::string& body);

void tovan_notify_decision(CommandCall& call);
inline constexpr ArgSpec NOTIFY_DECISION_ARGS[] = {
    {"taskId", ArgType::Text}, {"requestId", ArgType::Text}, {"title", ArgType::Text}, {"body", ArgType::Text}};

} // namespace tovan

/*
 * Posts notifications with Deny and Allow once buttons for decisions that the Studio main page is
 * waiting on, and routes the user's answer back to that page. tovan_notify_decision checks the
 * caller and the ids, builds the request identifier and posts on a blocking task. The category and
 * its response handler are registered once, through the shared DecisionNotifications state, by
 * setup_decision_notifications or else by the first post. A response is decoded from its
 * identifier and action alone, handed to the stored DecisionHandler, and turned into a page call
 * by deliver_toast_decision.
 */
#include "toast/decision_toasts.h"

#include <chrono>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "notify/notification_status.h"
#include "shell/callers.h"
#include "shell/main_window.h"
#include "shell/page_call.h"
#include "shell/product.h"
#include "shell/window_labels.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view CATEGORY_IDENTIFIER = "tovan-decision";
// The trailing colon ends the prefix, so the rest splits at its first colon into the task id and
// the request id.
constexpr std::string_view IDENTIFIER_PREFIX = "tovan-decision:";
constexpr auto LISTING_LIMIT = 3s;
constexpr auto POST_LIMIT = 3s;
constexpr std::size_t TITLE_LIMIT = 80;
constexpr std::size_t BODY_LIMIT = 200;
constexpr std::string_view REFUSAL = "Only the Tovan Studio page can post notifications.";
constexpr std::string_view UNKNOWN_DECISION = "That isn't a decision Tovan knows.";

// The two flags are 0 or 1; decision_category turns them into bools.
struct ActionRow {
    std::string_view identifier;
    std::string_view title;
    std::uint8_t authentication_required;
    std::uint8_t destructive;
};

// The category's buttons, in the order they are shown.
constexpr ActionRow DECISION_BUTTONS[] = {
    {"tovan-deny", "Deny", 0, 1},
    {"tovan-allow-once", "Allow once", 1, 0},
};

struct ActionWord {
    std::string_view identifier;
    DecisionAction action;
    std::string_view page_word;
};

// decision_action_of and decision_page_word both search this one table, so an action and its page
// word cannot drift apart. The Deny button's page word is "cancelled".
constexpr ActionWord DECISION_ACTIONS[] = {
    {"tovan-deny", DecisionAction::Deny, "cancelled"},
    {"tovan-allow-once", DecisionAction::AllowOnce, "allow-once"},
    {NOTIFICATION_DEFAULT_ACTION, DecisionAction::Open, "open"},
};

// The task and request ids of "tovan-decision:<taskId>:<requestId>", both valid ids.
std::optional<std::pair<std::string, std::string>> parse_request_identifier(std::string_view identifier)
{
    // Splits at the first colon after the prefix, so "tovan-decision:a:b:c" gives the request id
    // "b:c", which must then pass is_valid_task_id.
    if (!identifier.starts_with(IDENTIFIER_PREFIX)) return std::nullopt;
    std::string_view rest = identifier.substr(IDENTIFIER_PREFIX.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view task_id = rest.substr(0, colon);
    std::string_view request_id = rest.substr(colon + 1);
    if (!is_valid_task_id(task_id) || !is_valid_task_id(request_id)) return std::nullopt;
    return std::make_pair(std::string(task_id), std::string(request_id));
}

// Runs on the thread started at registration because registered_categories can wait up to
// LISTING_LIMIT. It only logs, and a listing that misses that limit becomes a warning.
void log_decision_buttons(std::shared_ptr<NotificationCentre> centre, bool delegate_set)
{
    std::optional<std::vector<NotificationCategory>> listed = centre->registered_categories(LISTING_LIMIT);
    std::string delegate = delegate_set ? "true" : "false";
    if (listed) {
        log_line(LogLevel::Info, log_prefix::notify,
                 "decision buttons registered: " + describe_categories(*listed) + " (delegate " + delegate + ")");
    } else {
        log_line(LogLevel::Warning, log_prefix::notify,
                 "macOS did not list the notification categories in time (delegate " + delegate + ")");
    }
}

} // namespace

std::optional<DecisionAction> decision_action_of(std::string_view action_identifier)
{
    // Identifiers compare exactly. Any identifier outside the table gives none, and the caller
    // drops the response.
    for (const ActionWord& row : DECISION_ACTIONS) {
        if (row.identifier == action_identifier) return row.action;
    }
    return std::nullopt;
}

std::string_view decision_page_word(DecisionAction action)
{
    for (const ActionWord& row : DECISION_ACTIONS) {
        if (row.action == action) return row.page_word;
    }
    // Reached only for a value outside the enum, because every enumerator has a row.
    return "";
}

NotificationCategory decision_category()
{
    NotificationCategory category;
    category.identifier = CATEGORY_IDENTIFIER;
    for (const ActionRow& row : DECISION_BUTTONS) {
        // The table's flags mark Allow once as needing authentication and Deny as destructive.
        category.actions.push_back(NotificationActionSpec{std::string(row.identifier), std::string(row.title),
                                                          row.authentication_required != 0, row.destructive != 0});
    }
    return category;
}

std::shared_ptr<DecisionNotifications> decision_notifications_state(const AppHandle& app)
{
    // Every caller here checks the result for null and returns early on it.
    return app.state_or_default<DecisionNotifications>();
}

void deliver_toast_decision(const AppHandle& app, std::string_view task_id, std::string_view request_id,
                            DecisionAction action)
{
    // The ids are checked again because this function is public, not only reached after
    // parse_request_identifier.
    if (!is_valid_task_id(task_id) || !is_valid_task_id(request_id)) return;
    // Without a main window there is no page to tell, so the answer is dropped.
    if (!app.get_window(main_window_label)) return;
    // Deny leaves the window where it is; Allow once and Open bring it forward before the page is
    // called.
    if (action != DecisionAction::Deny) show_main_window(app);
    call_page_function(app, main_window_label, "tovanToastDecision",
                       {std::string(task_id), std::string(request_id), std::string(decision_page_word(action))});
}

void decision_notification_response(const AppHandle& app, const NotificationResponse& response)
{
    // A failed parse, an unknown action or missing state each drop the response without logging.
    std::optional<std::pair<std::string, std::string>> ids = parse_request_identifier(response.request_identifier);
    if (!ids) return;
    std::optional<DecisionAction> action = decision_action_of(response.action);
    if (!action) return;
    std::shared_ptr<DecisionNotifications> state = decision_notifications_state(app);
    if (!state) return;
    // While no handler has been stored yet, the response is dropped.
    if (const DecisionHandler* handler = state->DECISION_HANDLER.get()) (*handler)(ids->first, ids->second, *action);
}

std::string describe_categories(const std::vector<NotificationCategory>& categories)
{
    std::string text;
    for (const NotificationCategory& category : categories) {
        if (!text.empty()) text += "; ";
        text += category.identifier;
        for (const NotificationActionSpec& action : category.actions) {
            text += " [" + action.identifier + " \"" + action.title + "\"";
            if (action.authentication_required) text += " authentication-required";
            if (action.destructive) text += " destructive";
            text += "]";
        }
    }
    return text;
}

namespace {

// Main thread: the handler, the category and the listing thread, once the centre can be used.
void register_decision_notifications(const AppHandle& app, const std::shared_ptr<NotificationCentre>& centre)
{
    std::shared_ptr<DecisionNotifications> state = decision_notifications_state(app);
    if (!state) return;
    // The handler and the centre live as long as the application; they hold it weakly so that
    // the application's end is not held up by its own state.
    WeakAppHandle weak_app(app);
    // The handler's SetOnce decides which caller registers: a second caller gets false from set
    // and returns before registering the category again.
    bool handler_set = state->DECISION_HANDLER.set(
        [weak_app](const std::string& task_id, const std::string& request_id, DecisionAction action) {
            if (std::optional<AppHandle> live = weak_app.lock())
                deliver_toast_decision(*live, task_id, request_id, action);
        });
    if (!handler_set) return;
    // The response callback reaches the handler through decision_notification_response, so both
    // lambdas meet at DECISION_HANDLER.
    Status registered =
        centre->register_category(decision_category(), [weak_app](const NotificationResponse& response) {
            if (std::optional<AppHandle> live = weak_app.lock()) decision_notification_response(*live, response);
        });
    // The handler stays set after this failure, so later posts go ahead without trying
    // registration again.
    if (!registered) {
        log_line(LogLevel::Warning, log_prefix::notify, "no decision buttons (the delegate class could not be made)");
        return;
    }
    // The listing thread starts only when setup stored a starter, and "delegate true" is logged
    // because this point follows a successful registration.
    if (const ThreadStarter* spawn_thread = state->spawn_thread.get())
        (*spawn_thread)("decision-buttons", [centre] { log_decision_buttons(centre, true); });
}

} // namespace

void setup_decision_notifications(const AppHandle& app, const ThreadStarter& spawn_thread)
{
    std::shared_ptr<DecisionNotifications> state = decision_notifications_state(app);
    if (!state) return;
    (void)state->spawn_thread.set(spawn_thread);
    std::shared_ptr<NotificationCentre> centre = notification_centre_of(app);
    if (!centre || !centre->available()) return;
    register_decision_notifications(app, centre);
}

bool post_decision_notification_task(const AppHandle& app, const std::string& identifier, const std::string& title,
                                     const std::string& body)
{
    // This runs on a blocking task. Registration is handed to the main thread with app.invoke, and
    // the handler is read again after invoke returns; if it is still unset, the post is refused.
    std::shared_ptr<NotificationCentre> centre = notification_centre_of(app);
    if (!centre || !centre->available()) return false;
    std::shared_ptr<DecisionNotifications> state = decision_notifications_state(app);
    if (!state) return false;
    // A server that was not there at setup (one that starts later) counts from its first answer.
    if (state->DECISION_HANDLER.get() == nullptr)
        (void)app.invoke([&app, &centre] { register_decision_notifications(app, centre); });
    if (state->DECISION_HANDLER.get() == nullptr) return false;
    // The permission is checked after registration, so the category is registered even when this
    // post is then refused.
    if (notification_authorization_status(app) != NotificationAuthorization::Allowed) return false;
    // An empty title falls back to the product name.
    return centre->post(identifier, title.empty() ? std::string(PRODUCT_NAME) : title, body, POST_LIMIT);
}

void tovan_notify_decision(CommandCall& call)
{
    std::string task_id = call.args.text("taskId");
    std::string request_id = call.args.text("requestId");
    std::string title = call.args.text("title");
    std::string body = call.args.text("body");
    Result<Url> url = caller_url(call.caller_page);
    if (!url) {
        call.reply.reject(url.error());
        return;
    }
    // Only the Studio main page on the hub's port may post. A caller URL that cannot be read is
    // rejected first, with its own error.
    if (!is_studio_main_page(call.caller_page.label, *url, studio_port_of(call.app))) {
        call.reply.reject(std::string(REFUSAL));
        return;
    }
    if (!is_valid_task_id(task_id) || !is_valid_task_id(request_id)) {
        call.reply.reject(std::string(UNKNOWN_DECISION));
        return;
    }
    // Task "t1" and request "r2" give "tovan-decision:t1:r2", the form that
    // parse_request_identifier reads back.
    std::string identifier = std::string(IDENTIFIER_PREFIX) + task_id + ":" + request_id;
    (void)call.app.spawn_blocking([reply = call.reply, app = call.app, identifier = std::move(identifier),
                                   title = sanitize_text(title, TITLE_LIMIT),
                                   body = sanitize_text(body, BODY_LIMIT)]() mutable {
        // Title and body are cut before the task starts. A refused post resolves to false instead
        // of rejecting the call.
        reply.resolve(post_decision_notification_task(app, identifier, title, body));
    });
}

} // namespace tovan

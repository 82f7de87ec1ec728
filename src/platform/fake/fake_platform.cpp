/*
 * Scripted fakes of the desktop services, for tests. Each fake answers from values set beforehand
 * or from queued scripted outcomes, and records its calls, arguments and calling threads for later
 * inspection. Requests with no scripted outcome stay open until the test completes them, oldest
 * first. Every fake guards its state with its own mutex, and callbacks run only after that lock is
 * released, so a callback may call back into the same fake.
 */
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <utility>

namespace tovan {

void FakeAppearance::set_answer(Result<AppAppearance> answer)
{
    std::lock_guard lock(m_mutex);
    // The answer applies to every later current() until it is replaced.
    m_answer = std::move(answer);
}

Result<AppAppearance> FakeAppearance::current()
{
    std::lock_guard lock(m_mutex);
    // The calling thread is recorded on every call, so a test can see which threads asked.
    m_threads.push_back(std::this_thread::get_id());
    return m_answer;
}

std::vector<std::thread::id> FakeAppearance::calling_threads() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

void FakeFolderPicker::script(FolderPickerOutcome outcome)
{
    std::lock_guard lock(m_mutex);
    m_scripted.push_back(std::move(outcome));
}

// The prompt and thread are recorded either way. A scripted outcome is used first-in first-out;
// with none queued, done is parked until close_next.
void FakeFolderPicker::choose_folder(std::string_view prompt, Done done)
{
    std::optional<FolderPickerOutcome> answer;
    {
        std::lock_guard lock(m_mutex);
        m_prompts.emplace_back(prompt);
        m_threads.push_back(std::this_thread::get_id());
        if (m_scripted.empty()) {
            m_open.push_back(std::move(done));
            return;
        }
        answer = std::move(m_scripted.front());
        m_scripted.pop_front();
    }
    // done runs outside the lock.
    done(std::move(*answer));
}

// Completes the oldest parked request with outcome; returns false when none is open.
bool FakeFolderPicker::close_next(FolderPickerOutcome outcome)
{
    Done done;
    {
        std::lock_guard lock(m_mutex);
        if (m_open.empty()) return false;
        done = std::move(m_open.front());
        m_open.pop_front();
    }
    done(std::move(outcome));
    return true;
}

std::size_t FakeFolderPicker::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

std::vector<std::string> FakeFolderPicker::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

std::vector<std::thread::id> FakeFolderPicker::calling_threads() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

void FakeKeyMonitor::set_trusted(bool trusted)
{
    std::lock_guard lock(m_mutex);
    m_trusted = trusted;
}

void FakeKeyMonitor::refuse_monitor(MonitorScope scope)
{
    std::lock_guard lock(m_mutex);
    // Each refused scope makes every later add_monitor for it fail; monitors already added stay.
    m_refused.push_back(scope);
}

bool FakeKeyMonitor::accessibility_trusted()
{
    std::lock_guard lock(m_mutex);
    ++m_questions;
    return m_trusted;
}

bool FakeKeyMonitor::add_monitor(MonitorScope scope, Handler handler)
{
    std::lock_guard lock(m_mutex);
    // A refused scope drops the handler and reports false. Several monitors per scope are allowed.
    if (std::find(m_refused.begin(), m_refused.end(), scope) != m_refused.end()) return false;
    m_monitors.emplace_back(scope, std::move(handler));
    return true;
}

std::size_t FakeKeyMonitor::inject(MonitorScope scope, MonitoredKeyEvent event)
{
    // Handlers are copied under the lock and then called without it; the count returned is how
    // many were reached, 0 when the scope has none.
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& monitor : m_monitors) {
            if (monitor.first == scope) handlers.push_back(monitor.second);
        }
    }
    for (const Handler& handler : handlers) handler(event);
    return handlers.size();
}

std::vector<MonitorScope> FakeKeyMonitor::installed() const
{
    std::lock_guard lock(m_mutex);
    std::vector<MonitorScope> scopes;
    // There is one entry per added monitor, in the order added, duplicates included.
    for (const auto& monitor : m_monitors) scopes.push_back(monitor.first);
    return scopes;
}

int FakeKeyMonitor::trust_questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

} // namespace tovan

namespace tovan {

// FakeLocalAuthentication ---------------------------------------------------------------------

class FakeLocalAuthentication::Prompt final : public LocalAuthPrompt {
public:
    // Holds its owner by reference, so the fake must outlive every prompt it returns.
    Prompt(FakeLocalAuthentication& owner, std::uint64_t id) : m_owner(owner), m_id(id) {}
    void invalidate() override { m_owner.invalidate(m_id); }

private:
    FakeLocalAuthentication& m_owner;
    std::uint64_t m_id;
};

void FakeLocalAuthentication::set_method(LocalAuthMethod method)
{
    std::lock_guard lock(m_mutex);
    m_method = method;
    // Setting a method clears any failure set before, so method() answers again.
    m_method_failure.reset();
}

void FakeLocalAuthentication::set_method_failure(std::string reason)
{
    std::lock_guard lock(m_mutex);
    m_method_failure = std::move(reason);
}

void FakeLocalAuthentication::script(LocalAuthReply reply)
{
    std::lock_guard lock(m_mutex);
    m_scripted.push_back(reply);
}

void FakeLocalAuthentication::set_reply_on_invalidate(std::optional<LocalAuthReply> reply)
{
    std::lock_guard lock(m_mutex);
    m_on_invalidate = reply;
}

Result<LocalAuthMethod> FakeLocalAuthentication::method()
{
    std::lock_guard lock(m_mutex);
    ++m_method_calls;
    // A set failure wins over the method; the call is counted either way.
    if (m_method_failure) return fail(*m_method_failure);
    return m_method;
}

std::unique_ptr<LocalAuthPrompt> FakeLocalAuthentication::evaluate(const std::string& reason, ReplyHandler reply)
{
    std::optional<LocalAuthReply> at_once;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        m_reasons.push_back(reason);
        id = ++m_next_id;
        // A queued reply is delivered before evaluate returns, and the request never becomes open;
        // otherwise the handler is parked under its id.
        if (!m_scripted.empty()) {
            at_once = m_scripted.front();
            m_scripted.pop_front();
        } else {
            m_open.push_back(Open{id, std::move(reply)});
        }
    }
    // Wakes wait_for_open callers.
    m_changed.notify_all();
    if (at_once) reply(*at_once);
    return std::make_unique<Prompt>(*this, id);
}

// Removes and returns the open request with this id; none when it was already answered.
std::optional<LocalAuthentication::ReplyHandler> FakeLocalAuthentication::take(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    for (auto open = m_open.begin(); open != m_open.end(); ++open) {
        if (open->id != id) continue;
        ReplyHandler reply = std::move(open->reply);
        m_open.erase(open);
        return reply;
    }
    return std::nullopt;
}

void FakeLocalAuthentication::invalidate(std::uint64_t id)
{
    std::optional<LocalAuthReply> reply;
    {
        std::lock_guard lock(m_mutex);
        // Every invalidation is counted. Without a reply set for invalidation, the request stays
        // open.
        ++m_invalidations;
        reply = m_on_invalidate;
    }
    if (!reply) return;
    // Only a request still open gets the set reply.
    if (std::optional<ReplyHandler> handler = take(id)) (*handler)(*reply);
    m_changed.notify_all();
}

// Answers the oldest open request; false when none is open.
bool FakeLocalAuthentication::reply_next(LocalAuthReply reply)
{
    ReplyHandler handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_open.empty()) return false;
        handler = std::move(m_open.front().reply);
        m_open.pop_front();
    }
    m_changed.notify_all();
    handler(reply);
    return true;
}

bool FakeLocalAuthentication::wait_for_open(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // True once at least count requests are open; false if the limit passes first.
    return m_changed.wait_for(lock, limit, [&] { return m_open.size() >= count; });
}

std::size_t FakeLocalAuthentication::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

std::vector<std::string> FakeLocalAuthentication::reasons() const
{
    std::lock_guard lock(m_mutex);
    return m_reasons;
}

int FakeLocalAuthentication::method_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_method_calls;
}

int FakeLocalAuthentication::invalidations() const
{
    std::lock_guard lock(m_mutex);
    return m_invalidations;
}

// FakeNotificationCentre ----------------------------------------------------------------------

void FakeNotificationCentre::set_available(bool available)
{
    std::lock_guard lock(m_mutex);
    m_available = available;
}

void FakeNotificationCentre::set_authorization(NotificationAuthorization authorization)
{
    std::lock_guard lock(m_mutex);
    m_authorization = authorization;
}

void FakeNotificationCentre::set_request_outcome(PermissionRequestOutcome outcome)
{
    std::lock_guard lock(m_mutex);
    m_request_outcome = outcome;
}

void FakeNotificationCentre::set_post_result(bool accepted)
{
    std::lock_guard lock(m_mutex);
    m_post_result = accepted;
}

void FakeNotificationCentre::set_register_result(Status result)
{
    std::lock_guard lock(m_mutex);
    m_register_result = std::move(result);
}

void FakeNotificationCentre::set_lists_categories(bool lists)
{
    std::lock_guard lock(m_mutex);
    m_lists_categories = lists;
}

bool FakeNotificationCentre::available()
{
    std::lock_guard lock(m_mutex);
    return m_available;
}

NotificationAuthorization FakeNotificationCentre::authorization(std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    return m_authorization;
}

PermissionRequestOutcome FakeNotificationCentre::request_permission(std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    ++m_permission_requests;
    return m_request_outcome;
}

Status FakeNotificationCentre::register_category(const NotificationCategory& category, ResponseHandler handler)
{
    std::lock_guard lock(m_mutex);
    // A failing set result is returned as is, nothing is recorded, and the earlier handler stays.
    if (!m_register_result) return m_register_result;
    m_registrations.push_back(category);
    m_handler = std::move(handler);
    return {};
}

std::optional<std::vector<NotificationCategory>> FakeNotificationCentre::registered_categories(
    std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    // When listing is on, at most the last registered category is returned; an empty list when
    // nothing has been registered.
    if (!m_lists_categories) return std::nullopt;
    if (m_registrations.empty()) return std::vector<NotificationCategory>{};
    return std::vector<NotificationCategory>{m_registrations.back()};
}

bool FakeNotificationCentre::post(const std::string& request_identifier, const std::string& title,
                                  const std::string& body, std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    // Every post is recorded, including those the fake is set to refuse.
    m_posts.push_back(Post{request_identifier, title, body});
    return m_post_result;
}

void FakeNotificationCentre::open_settings()
{
    std::lock_guard lock(m_mutex);
    ++m_settings_opened;
}

bool FakeNotificationCentre::respond(const NotificationResponse& response)
{
    ResponseHandler handler;
    {
        std::lock_guard lock(m_mutex);
        // The handler from the latest successful registration is used; false when none exists.
        handler = m_handler;
    }
    if (!handler) return false;
    handler(response);
    return true;
}

std::vector<FakeNotificationCentre::Post> FakeNotificationCentre::posts() const
{
    std::lock_guard lock(m_mutex);
    return m_posts;
}

std::vector<NotificationCategory> FakeNotificationCentre::registrations() const
{
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

int FakeNotificationCentre::permission_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_permission_requests;
}

int FakeNotificationCentre::settings_opened() const
{
    std::lock_guard lock(m_mutex);
    return m_settings_opened;
}

void FakeDock::set_delegate(DockDelegate answer)
{
    std::lock_guard lock(m_mutex);
    m_delegate = answer;
}

void FakeDock::refuse_menu_method()
{
    std::lock_guard lock(m_mutex);
    m_refuse_menu = true;
}

void FakeDock::refuse_item_method()
{
    std::lock_guard lock(m_mutex);
    m_refuse_item = true;
}

DockDelegate FakeDock::find_delegate()
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

bool FakeDock::add_menu_method(MenuMethod method)
{
    std::lock_guard lock(m_mutex);
    // Once a method is held, later ones are refused and the first one stays.
    if (m_refuse_menu || m_menu) return false;
    m_menu = std::move(method);
    return true;
}

bool FakeDock::add_item_method(ItemMethod method)
{
    std::lock_guard lock(m_mutex);
    if (m_refuse_item || m_item) return false;
    m_item = std::move(method);
    return true;
}

bool FakeDock::has_methods() const
{
    std::lock_guard lock(m_mutex);
    return m_menu && m_item;
}

std::optional<DockMenu> FakeDock::menu()
{
    MenuMethod method;
    {
        std::lock_guard lock(m_mutex);
        method = m_menu;
    }
    // No menu method gives none.
    return method ? method() : std::nullopt;
}

bool FakeDock::choose(std::optional<std::int64_t> tag)
{
    ItemMethod method;
    {
        std::lock_guard lock(m_mutex);
        method = m_item;
    }
    if (!method) return false;
    method(tag);
    return true;
}

void FakeLoginItem::set_enabled(bool on)
{
    std::lock_guard lock(m_mutex);
    m_on = on;
}

void FakeLoginItem::fail_next_toggle(std::string reason)
{
    std::lock_guard lock(m_mutex);
    // The failure applies to the next toggle only.
    m_failure = std::move(reason);
}

bool FakeLoginItem::enabled(const LoginItemOwner&)
{
    std::lock_guard lock(m_mutex);
    return m_on;
}

Status FakeLoginItem::toggle(const LoginItemOwner& owner)
{
    std::lock_guard lock(m_mutex);
    // Every toggle is counted and its owner and thread recorded, even a failing one. A failing
    // toggle leaves the state unchanged, while a successful one flips it.
    ++m_toggles;
    m_owners.push_back(owner.identifier);
    m_threads.push_back(std::this_thread::get_id());
    if (m_failure) {
        std::string reason = std::move(*m_failure);
        m_failure.reset();
        return fail(std::move(reason));
    }
    m_on = !m_on;
    return {};
}

int FakeLoginItem::toggles() const
{
    std::lock_guard lock(m_mutex);
    return m_toggles;
}

std::vector<std::string> FakeLoginItem::owners() const
{
    std::lock_guard lock(m_mutex);
    return m_owners;
}

std::vector<std::thread::id> FakeLoginItem::calling_threads() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

} // namespace tovan

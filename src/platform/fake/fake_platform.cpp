#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <utility>

namespace tovan {

void FakeAppearance::set_answer(Result<AppAppearance> answer)
{
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
}

Result<AppAppearance> FakeAppearance::current()
{
    std::lock_guard lock(m_mutex);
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
    done(std::move(*answer));
}

bool FakeFolderPicker::close_next(FolderPickerOutcome outcome)
{
    Done done;
    {
        std::lock_guard lock(m_mutex);
        if (m_open.empty())
            return false;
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
    if (std::find(m_refused.begin(), m_refused.end(), scope) != m_refused.end()) return false;
    m_monitors.emplace_back(scope, std::move(handler));
    return true;
}

std::size_t FakeKeyMonitor::inject(MonitorScope scope, MonitoredKeyEvent event)
{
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
    for (const auto& monitor : m_monitors) scopes.push_back(monitor.first);
    return scopes;
}

int FakeKeyMonitor::trust_questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

} // namespace tovan

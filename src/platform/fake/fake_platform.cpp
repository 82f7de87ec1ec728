#include "platform/fake/fake_platform.h"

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

} // namespace tovan

namespace tovan {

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

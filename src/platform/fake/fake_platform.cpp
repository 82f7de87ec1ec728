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

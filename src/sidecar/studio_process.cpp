#include "sidecar/studio_process.h"

#include <csignal>
#include <string>

namespace tovan {

namespace {

using namespace std::chrono_literals;

bool has_exited(Process& child)
{
    auto status = child.try_wait();
    return status.ok() && status->has_value();
}

// Runs "kill -TERM <pid>" with its standard streams on the null device; true only when the tool
// ran and reported success within its limit. A tool that hangs is killed.
bool send_term_with_tool(const Process& child, const ChildStopTools& tools)
{
    ProcessOptions options;
    options.program = tools.kill_program;
    options.arguments = {"-TERM", std::to_string(child.pid())};
    auto tool = Process::spawn(options);
    if (!tool.ok()) return false;
    auto status = tool->wait_until(std::chrono::steady_clock::now() + kill_tool_limit);
    if (status.ok() && status->has_value()) return (*status)->success();
    (void)tool->kill(SIGKILL);
    (void)tool->wait_until(std::chrono::steady_clock::now() + killed_child_limit);
    return false;
}

} // namespace

Status StudioProcess::spawn_starting_child(const std::function<Result<Process>()>& spawn)
{
    std::lock_guard guard(m_mutex);
    if (m_exit_begun) return fail("Tovan is quitting");
    if (m_starting) return fail("another start's child is still starting");
    // The child is known to kill_all_now from the moment it exists.
    std::lock_guard started_guard(m_started_mutex);
    if (m_killed_all) return fail("Tovan is quitting");
    auto child = spawn();
    if (!child) return fail(child.error());
    remember_started(*child);
    m_starting = std::move(*child);
    return {};
}

void StudioProcess::remember_started(const Process& child)
{
    // Handles of children that have ended are dropped, so the list holds only live ones.
    std::erase_if(m_started, [](const ProcessHandle& handle) { return handle.has_exited(); });
    // Without a pidfd the child is still stopped by the exit; only the forced quit cannot reach it.
    if (auto handle = child.handle()) m_started.push_back(std::move(*handle));
}

StudioProcess::StartingChildCheck StudioProcess::check_starting_child()
{
    std::lock_guard guard(m_mutex);
    if (!m_starting) return {true, std::nullopt};
    auto status = m_starting->try_wait();
    if (status.ok() && status->has_value()) return {false, **status};
    return {};
}

bool StudioProcess::store_starting_child(const std::function<void(Process)>& stop_replaced)
{
    std::optional<Process> replaced;
    {
        std::lock_guard guard(m_mutex);
        if (!m_starting) return false;
        replaced = std::exchange(m_child, std::exchange(m_starting, std::nullopt));
        // Counted before the lock is released, so that an exit that takes the lock next waits
        // for it.
        if (replaced) child_stop_began();
    }
    if (replaced) stop_replaced(std::move(*replaced));
    return true;
}

std::optional<Process> StudioProcess::take_starting_child_to_stop()
{
    std::lock_guard guard(m_mutex);
    if (!m_starting) return std::nullopt;
    child_stop_began();
    return std::exchange(m_starting, std::nullopt);
}

void StudioProcess::child_stop_began()
{
    std::lock_guard guard(m_stopping_mutex);
    ++m_stopping;
}

void StudioProcess::child_stop_ended()
{
    {
        std::lock_guard guard(m_stopping_mutex);
        --m_stopping;
    }
    m_stopping_done.notify_all();
}

bool StudioProcess::stop_all_for_exit(const std::function<void(Process&)>& stop, std::chrono::milliseconds limit)
{
    {
        std::lock_guard guard(m_mutex);
        m_exit_begun = true;
        for (auto* slot : {&m_starting, &m_child}) {
            auto child = std::exchange(*slot, std::nullopt);
            if (child) stop(*child);
        }
    }
    // No child is taken out of a slot any more, so this count only goes down.
    std::unique_lock lock(m_stopping_mutex);
    return m_stopping_done.wait_for(lock, limit, [&] { return m_stopping == 0; });
}

bool StudioProcess::exit_begun()
{
    std::lock_guard guard(m_mutex);
    return m_exit_begun;
}

void StudioProcess::kill_all_now(std::chrono::milliseconds limit)
{
    std::lock_guard guard(m_started_mutex);
    m_killed_all = true;
    for (const auto& child : m_started) (void)child.kill(SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& child : m_started) (void)child.wait_exited_until(deadline);
}

bool studio_child_running(Process& child)
{
    auto status = child.try_wait();
    return status.ok() && !status->has_value();
}

bool wait_child_exit(Process& child, std::uint64_t limit_seconds, const ChildStopTools& tools)
{
    constexpr auto poll_interval = 100ms;
    Clock& clock = *tools.clock;
    auto started = clock.now();
    auto limit = std::chrono::seconds(limit_seconds);
    while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) < limit) {
        if (has_exited(child)) return true;
        clock.sleep_for(poll_interval);
    }
    return false;
}

void stop_studio_child(Process& child, std::uint64_t grace_seconds, const ChildStopTools& tools)
{
    if (has_exited(child)) return;

    // The Studio stops by itself once its standard input ends.
    if (auto input = child.take_stdin()) {
        input->reset();
        if (wait_child_exit(child, grace_seconds, tools)) return;
    }

    if (send_term_with_tool(child, tools) && wait_child_exit(child, grace_seconds, tools)) return;

    // Refused only when the child has been reaped meanwhile, which the wait below then answers.
    (void)child.kill(SIGKILL);
    child.take_stdin();
    (void)child.wait_until(std::chrono::steady_clock::now() + killed_child_limit);
}

} // namespace tovan

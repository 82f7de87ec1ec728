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
// ran and reported success.
bool send_term_with_tool(const Process& child, const ChildStopTools& tools)
{
    ProcessOptions options;
    options.program = tools.kill_program;
    options.arguments = {"-TERM", std::to_string(child.pid())};
    auto tool = Process::spawn(options);
    if (!tool.ok()) return false;
    auto status = tool->wait();
    return status.ok() && status->success();
}

} // namespace

void StudioProcess::replaced_child_stopping()
{
    std::lock_guard guard(m_replaced_mutex);
    ++m_replaced_stopping;
}

void StudioProcess::replaced_child_stopped()
{
    {
        std::lock_guard guard(m_replaced_mutex);
        --m_replaced_stopping;
    }
    m_replaced_done.notify_all();
}

void StudioProcess::wait_for_replaced_children()
{
    std::unique_lock lock(m_replaced_mutex);
    m_replaced_done.wait(lock, [&] { return m_replaced_stopping == 0; });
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
    (void)child.wait();
}

} // namespace tovan

#pragma once

// The Studio child process: the managed state that holds it, and the steps that watch and stop
// it. The child record is a Process: its process id, its exit status once reaped, and the write
// end of the pipe connected to its standard input. The Studio runs with QMP_STOP_ON_STDIN_EOF
// set, so closing that pipe asks it to stop; the pipe's write end is close-on-exec, so no other
// program started by the shell keeps it open.

#include "base/clock.h"
#include "base/process.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovan {

// Managed state: a mutex around the Studio child the application holds, if any. Only the
// Studio start, the attach check and the stop take, replace or stop the child. The lock is held
// for quick checks and swaps, except by stop_studio_on_exit, which holds it through the stop.
// It also counts the children that a start replaced and that are still being stopped on threads
// of their own, so that the exit can wait for them.
class StudioProcess {
public:
    // Runs `fn` with the lock held, giving it the slot of the child (empty when none is held).
    template <class F>
    decltype(auto) with_child(F&& fn)
    {
        std::lock_guard guard(m_mutex);
        return std::forward<F>(fn)(m_child);
    }

    // A replaced child is being stopped, until the matching replaced_child_stopped.
    void replaced_child_stopping();
    void replaced_child_stopped();
    // Blocks until no replaced child is being stopped.
    void wait_for_replaced_children();

private:
    std::mutex m_mutex;
    std::optional<Process> m_child;

    std::mutex m_replaced_mutex;
    std::condition_variable m_replaced_done;
    std::size_t m_replaced_stopping = 0;
};

// What stopping a child needs from outside: the clock of the graces, and the system tool that
// sends TERM, looked up through PATH unless it is a path.
struct ChildStopTools {
    Clock* clock = &system_clock();
    std::string kill_program = "kill";
};

// True only when the system says the child still runs; an exited child and an error of the
// question both give false.
bool studio_child_running(Process& child);

// Polls every 100 ms, for at most `limit_seconds` whole seconds of the tools' clock, whether the
// child has exited. True when it exited within the limit.
bool wait_child_exit(Process& child, std::uint64_t limit_seconds, const ChildStopTools& tools = {});

// Stops the child and reaps it, never failing: closes its standard input and waits up to the
// grace, then runs "kill -TERM <pid>" and waits up to the grace again, then sends SIGKILL and
// waits without a limit. Blocks for up to twice the grace plus the final wait.
void stop_studio_child(Process& child, std::uint64_t grace_seconds, const ChildStopTools& tools = {});

} // namespace tovan

#pragma once

// The Studio child process: the managed state that holds it, and the steps that watch and stop
// it. The child record is a Process: its process id, its exit status once reaped, and the write
// end of the pipe connected to its standard input. The Studio runs with QMP_STOP_ON_STDIN_EOF
// set, so closing that pipe asks it to stop; the pipe's write end is close-on-exec, so no other
// program started by the shell keeps it open.

#include "base/clock.h"
#include "base/process.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovan {

// Managed state: a mutex around the Studio child the application holds, if any, and the child a
// start is waiting for. Only the Studio start, the attach check and the stop take, replace or
// stop a child. The lock is held for quick checks, swaps and the start of a child, except by the
// exit, which holds it through the stop.
//
// Every child the shell starts is known here from the moment it exists until it is stopped, so
// that no quit leaves one behind: the held child and the starting child sit in their slots, and
// a child taken out to be stopped on another thread (one a start replaced, or one that failed to
// become ready) is counted until its stop has ended. Once the exit has begun no child is started
// or stored any more.
class StudioProcess {
public:
    // Runs `fn` with the lock held, giving it the slot of the held child (empty when none is
    // held).
    template <class F>
    decltype(auto) with_child(F&& fn)
    {
        std::lock_guard guard(m_mutex);
        return std::forward<F>(fn)(m_child);
    }

    // Starts a child with `spawn` under the lock and keeps it as the starting child. Refused
    // while the exit runs or after it, or while another start's child is kept.
    Status spawn_starting_child(const std::function<Result<Process>()>& spawn);

    struct StartingChildCheck {
        bool taken = false;               // the exit has taken the child (it is being stopped)
        std::optional<ExitStatus> exited; // the child has ended, with this status
    };
    // Whether the starting child has ended, without waiting. An error of the question counts
    // as still running.
    StartingChildCheck check_starting_child();

    // Stores the starting child as the held child; false when the exit has taken it. A child
    // held before is handed to `stop_replaced`, already counted as being stopped.
    bool store_starting_child(const std::function<void(Process)>& stop_replaced);

    // Takes the starting child out to be stopped, counted as being stopped until
    // child_stop_ended; none when the exit has taken it.
    std::optional<Process> take_starting_child_to_stop();
    // Counts a child taken out of a slot as being stopped, until child_stop_ended.
    void child_stop_began();
    void child_stop_ended();

    // The exit: from now on no child is started or stored. Takes the held child and the starting
    // child, stops each with `stop` while holding the lock, then waits at most `limit` for the
    // children being stopped elsewhere. Answers whether they all ended in time.
    bool stop_all_for_exit(const std::function<void(Process&)>& stop, std::chrono::milliseconds limit);
    bool exit_begun();

    // Sends SIGKILL to every child the shell started that may still run, without waiting for
    // the lock (the exit may hold it), and waits at most `limit` for them to end; from then on
    // no child is started. For a quit that cannot wait for the stop sequence.
    void kill_all_now(std::chrono::milliseconds limit);

private:
    void remember_started(const Process& child);

    std::mutex m_mutex;
    std::optional<Process> m_child;
    std::optional<Process> m_starting;
    bool m_exit_begun = false;

    std::mutex m_stopping_mutex;
    std::condition_variable m_stopping_done;
    std::size_t m_stopping = 0;

    // Handles of the children started, for kill_all_now; taken after m_mutex when both are.
    std::mutex m_started_mutex;
    std::vector<ProcessHandle> m_started;
    bool m_killed_all = false;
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

inline constexpr std::chrono::seconds kill_tool_limit{5};
inline constexpr std::chrono::seconds killed_child_limit{5};
// The longest stop_studio_child may take with this grace (of the tools' clock for the graces).
constexpr std::chrono::milliseconds stop_sequence_limit(std::uint64_t grace_seconds)
{
    return std::chrono::seconds(2 * grace_seconds) + kill_tool_limit + killed_child_limit;
}

// Stops the child and reaps it, never failing: closes its standard input and waits up to the
// grace, then runs "kill -TERM <pid>" and waits up to the grace again, then sends SIGKILL and
// waits for it to end. Every wait is bounded: the "kill" tool gets kill_tool_limit, the wait
// after SIGKILL killed_child_limit; a child that is not gone even then is left unreaped.
// Blocks for at most stop_sequence_limit(grace_seconds).
void stop_studio_child(Process& child, std::uint64_t grace_seconds, const ChildStopTools& tools = {});

} // namespace tovan

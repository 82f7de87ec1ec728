#pragma once

// The task runtime: a fixed pool of worker threads for short tasks (command bodies, checks,
// downloads that do not block for long) and a separate, growing pool for work that blocks
// (waits on completion handlers, slow system calls).
//
// Tasks must not block on other tasks or on long waits while running on the worker pool; such
// waits belong in `spawn_blocking`, otherwise a full pool can stall itself.
//
// A task that throws does not end the process: its waiter gets the exception's what() (or
// "task panicked" for anything that is not a std::exception) as the error.
//
// Stopping: `shut_down`, or destroying the runtime, refuses new tasks, drops the tasks still
// queued (their handles answer an error), lets running tasks finish and waits for every thread
// to end, at most `Options::stop_timeout`. Threads still busy after that are left to finish on
// their own; they keep the shared state alive and touch nothing else of the runtime. A runtime
// that was shut down stays a valid object: `spawn` may still be called on it, from any thread,
// and answers with the error at once.

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tovan {

namespace task_detail {

template <class X>
struct Unwrap {
    using type = X;
};
template <class X>
struct Unwrap<Result<X>> {
    using type = X;
};
template <class X>
struct IsResult : std::false_type {};
template <class X>
struct IsResult<Result<X>> : std::true_type {};

// The value type a task's waiter receives: a body returning Result<X> (or Status) gives X, so
// that its failure reaches the waiter as the task's error; any other body type is taken as is.
template <class F>
using TaskValue = typename Unwrap<std::invoke_result_t<F&>>::type;

template <class R>
class TaskState {
public:
    // Only the first completion counts.
    void complete(Result<R> result)
    {
        {
            std::lock_guard guard(m_mutex);
            if (m_result || m_taken) return;
            m_result.emplace(std::move(result));
        }
        m_cv.notify_all();
    }

    bool ready() const
    {
        std::lock_guard guard(m_mutex);
        return m_result.has_value();
    }

    Result<R> wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_result.has_value() || m_taken; });
        return take();
    }

    std::optional<Result<R>> wait_until(Instant deadline)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_until(lock, deadline, [&] { return m_result.has_value() || m_taken; })) {
            return std::nullopt;
        }
        return take();
    }

private:
    Result<R> take()
    {
        if (m_taken) return fail("the task's result was already taken");
        m_taken = true;
        Result<R> result = std::move(*m_result);
        m_result.reset();
        return result;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<Result<R>> m_result;
    bool m_taken = false;
};

class Job {
public:
    virtual ~Job() = default;
    virtual void run() = 0;
    // Answers the waiter with `reason` instead of running.
    virtual void abandon(const std::string& reason) = 0;
};

inline constexpr const char* k_dropped = "the task was dropped because its runtime stopped";

template <class R, class F>
Result<R> run_catching(F& body)
{
    try {
        using Returned = std::invoke_result_t<F&>;
        if constexpr (IsResult<Returned>::value) {
            return body();
        } else if constexpr (std::is_void_v<Returned>) {
            body();
            return Result<R>();
        } else {
            return Result<R>(body());
        }
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("task panicked");
    }
}

template <class R, class F>
class TaskJob final : public Job {
public:
    TaskJob(F body, std::shared_ptr<TaskState<R>> state) : m_body(std::move(body)), m_state(std::move(state)) {}
    // A job destroyed without running (the runtime stopped) answers its waiter.
    ~TaskJob() override { m_state->complete(fail(k_dropped)); }
    void run() override { m_state->complete(run_catching<R>(m_body)); }
    void abandon(const std::string& reason) override { m_state->complete(fail(reason)); }

private:
    F m_body;
    std::shared_ptr<TaskState<R>> m_state;
};

} // namespace task_detail

// The waitable result of one task. Move-only; its result can be taken once (a second wait
// answers an error). Dropping the handle does not cancel the task. Any thread may wait.
template <class R>
class TaskHandle {
public:
    explicit TaskHandle(std::shared_ptr<task_detail::TaskState<R>> state) : m_state(std::move(state)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    // Whether the result is there to take.
    bool ready() const { return m_state->ready(); }
    // Waits as long as the task runs; every task the runtime accepted is answered, a dropped
    // one with an error.
    Result<R> wait() { return m_state->wait(); }
    // No result when the deadline passes first; the task keeps running and can be waited again.
    std::optional<Result<R>> wait_until(Instant deadline) { return m_state->wait_until(deadline); }
    template <class Rep, class Period>
    std::optional<Result<R>> wait_for(std::chrono::duration<Rep, Period> timeout)
    {
        return wait_until(std::chrono::steady_clock::now() + std::chrono::duration_cast<Duration>(timeout));
    }

private:
    std::shared_ptr<task_detail::TaskState<R>> m_state;
};

// Move-only. `spawn` and `spawn_blocking` may be called from any thread, including from tasks;
// the runtime itself is shut down by its owner, never from one of its own tasks. Destroying a
// runtime that was shut down waits for nothing, so it may happen on any thread.
class TaskRuntime {
public:
    struct Options {
        // 0: the hardware's thread count, at least 2 and at most 8.
        std::size_t workers = 0;
        std::size_t max_blocking_threads = 64;
        // A blocking-pool thread without work for this long ends.
        Duration blocking_idle = std::chrono::seconds(10);
        // How long destruction waits for running tasks before leaving them behind.
        Duration stop_timeout = std::chrono::seconds(5);
        // Measures `blocking_idle`; null means the system clock. Must outlive the runtime.
        Clock* clock = nullptr;
    };

    static Result<TaskRuntime> create(Options options);
    static Result<TaskRuntime> create() { return create(Options{}); }

    TaskRuntime(TaskRuntime&&) noexcept;
    TaskRuntime& operator=(TaskRuntime&&) noexcept;
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;
    ~TaskRuntime();

    template <class F>
    TaskHandle<task_detail::TaskValue<F>> spawn(F body)
    {
        return submit(std::move(body), PoolKind::Workers);
    }

    template <class F>
    TaskHandle<task_detail::TaskValue<F>> spawn_blocking(F body)
    {
        return submit(std::move(body), PoolKind::Blocking);
    }

    // Stops the runtime as described above; later calls return at once.
    void shut_down();

    std::size_t worker_count() const;
    // Threads of the blocking pool alive right now, busy or idle.
    std::size_t blocking_thread_count() const;

    struct State;

private:
    enum class PoolKind { Workers, Blocking };

    explicit TaskRuntime(std::shared_ptr<State> state);

    template <class F>
    TaskHandle<task_detail::TaskValue<F>> submit(F body, PoolKind kind)
    {
        using R = task_detail::TaskValue<F>;
        auto state = std::make_shared<task_detail::TaskState<R>>();
        TaskHandle<R> handle(state);
        enqueue(std::make_unique<task_detail::TaskJob<R, F>>(std::move(body), std::move(state)), kind);
        return handle;
    }

    // A job that cannot be queued is abandoned with the reason, which answers its handle.
    void enqueue(std::unique_ptr<task_detail::Job> job, PoolKind kind);
    void stop();

    std::shared_ptr<State> m_state;
};

} // namespace tovan

#include "base/runtime.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <deque>
#include <iterator>
#include <thread>

#include "base/log.h"

namespace tovan {

namespace {

constexpr const char* k_spawn_failed = "failed to spawn thread";

} // namespace

struct TaskRuntime::State {
    struct Pool {
        std::deque<std::unique_ptr<task_detail::Job>> queue;
        std::condition_variable work;
        std::size_t threads = 0;
        std::size_t idle = 0;
        // Workers told to wake that have not yet looked at the queue (worker pool only).
        std::size_t waking = 0;
    };

    explicit State(Options settings) : options(settings) {}

    Clock& clock() { return options.clock != nullptr ? *options.clock : system_clock(); }

    Options options;
    std::size_t worker_count = 0;
    std::mutex mutex;
    std::condition_variable exited;
    Pool workers;
    Pool blocking;
    bool stopping = false;
};

namespace {

using State = TaskRuntime::State;

// Whether a sleeping worker should be woken for queued work: not when one is already on its
// way, for that one wakes the next when it finds more than it takes. A burst of tasks from the
// main thread thus costs it one wake-up, and the workers pass the rest on among themselves.
// Called with the lock held; the caller notifies after unlocking.
bool claim_wake(State::Pool& pool)
{
    if (pool.queue.empty() || pool.idle == 0 || pool.waking != 0) return false;
    ++pool.waking;
    return true;
}

// Runs queued jobs until the runtime stops. Called with the lock held; returns with it held.
void run_worker(State& state, std::unique_lock<std::mutex>& lock)
{
    auto& pool = state.workers;
    for (;;) {
        while (!state.stopping && pool.queue.empty()) {
            ++pool.idle;
            pool.work.wait(lock);
            --pool.idle;
            // Spurious wake-ups take a token too; at worst a later wake is one too many.
            if (pool.waking != 0) --pool.waking;
        }
        if (state.stopping) return;
        std::unique_ptr<task_detail::Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        bool wake_next = claim_wake(pool);
        lock.unlock();
        if (wake_next) pool.work.notify_one();
        job->run();
        job.reset(); // the task's captures go before the lock is taken again
        lock.lock();
    }
}

// Like run_worker, but ends after `blocking_idle` without work.
void run_blocking(State& state, std::unique_lock<std::mutex>& lock)
{
    auto& pool = state.blocking;
    Clock& clock = state.clock();
    for (;;) {
        // Once stopping, the owner may have given up waiting for this thread, and the clock in
        // its options may be gone.
        if (state.stopping) return;
        ++pool.idle;
        clock.wait_until(lock, pool.work, clock.now() + state.options.blocking_idle,
                         [&] { return state.stopping || !pool.queue.empty(); });
        --pool.idle;
        if (state.stopping || pool.queue.empty()) return;
        std::unique_ptr<task_detail::Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

using PoolLoop = void (*)(State&, std::unique_lock<std::mutex>&);

// Starts one pool thread; `pool.threads` counts it already. Called with the lock held.
bool start_pool_thread(const std::shared_ptr<State>& shared, State::Pool& pool, PoolLoop loop, const char* name)
{
    Status started = spawn_detached_thread(name, [shared, &pool, loop] {
        std::unique_lock lock(shared->mutex);
        loop(*shared, lock);
        --pool.threads;
        shared->exited.notify_all();
    });
    return started.ok();
}

std::size_t default_worker_count()
{
    constexpr std::size_t min_workers = 2;
    constexpr std::size_t max_workers = 8;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), min_workers, max_workers);
}

} // namespace

Result<TaskRuntime> TaskRuntime::create(Options options)
{
    auto state = std::make_shared<State>(options);
    state->worker_count = options.workers != 0 ? options.workers : default_worker_count();
    TaskRuntime runtime(state);
    std::lock_guard guard(state->mutex);
    for (std::size_t i = 0; i < state->worker_count; ++i) {
        ++state->workers.threads;
        if (!start_pool_thread(state, state->workers, run_worker, "tovan-worker")) {
            --state->workers.threads;
            return fail(k_spawn_failed); // `runtime` stops the threads already started
        }
    }
    return runtime;
}

TaskRuntime::TaskRuntime(std::shared_ptr<State> state) : m_state(std::move(state)) {}

TaskRuntime::TaskRuntime(TaskRuntime&& other) noexcept : m_state(std::move(other.m_state)) {}

TaskRuntime& TaskRuntime::operator=(TaskRuntime&& other) noexcept
{
    if (this != &other) {
        stop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

TaskRuntime::~TaskRuntime() { stop(); }

std::size_t TaskRuntime::worker_count() const { return m_state->worker_count; }

std::size_t TaskRuntime::blocking_thread_count() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->blocking.threads;
}

void TaskRuntime::enqueue(std::unique_ptr<task_detail::Job> job, PoolKind kind)
{
    assert(m_state && "spawn on a moved-from TaskRuntime");
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopping) {
        lock.unlock();
        job->abandon(task_detail::k_dropped);
        return;
    }
    if (kind == PoolKind::Workers) {
        auto& pool = m_state->workers;
        pool.queue.push_back(std::move(job));
        bool wake = claim_wake(pool);
        lock.unlock();
        if (wake) pool.work.notify_one();
        return;
    }
    auto& pool = m_state->blocking;
    pool.queue.push_back(std::move(job));
    if (pool.queue.size() > pool.idle && pool.threads < m_state->options.max_blocking_threads) {
        ++pool.threads;
        if (!start_pool_thread(m_state, pool, run_blocking, "tovan-blocking")) {
            --pool.threads;
            // Without any thread the job would wait forever; with some it waits its turn.
            if (pool.threads == 0) {
                std::unique_ptr<task_detail::Job> orphan = std::move(pool.queue.back());
                pool.queue.pop_back();
                lock.unlock();
                orphan->abandon(k_spawn_failed);
                return;
            }
        }
    }
    pool.work.notify_one();
}

void TaskRuntime::stop()
{
    shut_down();
    m_state.reset();
}

void TaskRuntime::shut_down()
{
    if (!m_state) return;
    std::deque<std::unique_ptr<task_detail::Job>> dropped;
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->stopping = true;
    for (auto* pool : {&m_state->workers, &m_state->blocking}) {
        std::move(pool->queue.begin(), pool->queue.end(), std::back_inserter(dropped));
        pool->queue.clear();
        pool->work.notify_all();
    }
    lock.unlock();
    for (auto& job : dropped) job->abandon(task_detail::k_dropped);
    dropped.clear();

    lock.lock();
    bool ended = m_state->exited.wait_for(lock, m_state->options.stop_timeout, [&] {
        return m_state->workers.threads == 0 && m_state->blocking.threads == 0;
    });
    if (!ended) {
        log_line(LogLevel::Warning, log_prefix::shell,
                 "task runtime stopped with " + std::to_string(m_state->workers.threads + m_state->blocking.threads) +
                     " threads still busy");
    }
}

} // namespace tovan

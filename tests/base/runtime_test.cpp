/*
 * Tests for TaskRuntime, which runs tasks on a pool of workers and a separate pool of blocking
 * threads and hands each result or error to a TaskHandle. Gate and Rendezvous let tasks block
 * until the test or their peers release them, and every wait is bounded by k_real_bound so a
 * broken pool fails the test instead of hanging it. The tests cover values and errors, thrown
 * exceptions, taking a result once, timed waits, pool sizing, blocking-pool growth, its cap and
 * idle expiry, and what destruction and shut_down do to queued, running and later tasks.
 */
#include "base/runtime.h"
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Real wall-clock limit on every wait in these tests; it is far longer than any healthy run needs.
constexpr auto k_real_bound = 10s;

// Releases every waiter at once; waits are bounded so a broken pool fails instead of hanging.
class Gate {
public:
    void open() { m_channel.close(); }
    // True only when receive_for yields no value and the channel is closed. Nothing is ever sent,
    // so an empty answer with the channel still open means k_real_bound passed first, and that
    // gives false.
    bool wait() { return !m_channel.receive_for(k_real_bound).has_value() && m_channel.closed(); }

private:
    Channel<int> m_channel;
};

// Waits until `count` parties have arrived, bounded.
class Rendezvous {
public:
    explicit Rendezvous(int count) : m_count(count) {}
    bool arrive_and_wait()
    {
        // The atomic increment gives each party a distinct count, so only the count-th arrival
        // opens the gate; earlier ones block in wait until then or until the bound runs out.
        if (++m_arrived == m_count) m_all.open();
        return m_all.wait();
    }

private:
    int m_count;
    std::atomic<int> m_arrived{0};
    Gate m_all;
};

TaskRuntime make_runtime(TaskRuntime::Options options = {})
{
    auto runtime = TaskRuntime::create(options);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(runtime.ok()) << runtime.error();
    return std::move(runtime).value();
}

TEST(TaskRuntime, ValuesAndFailuresReachTheWaiter)
{
    TaskRuntime runtime = make_runtime();

    auto value = runtime.spawn([] { return std::string("done"); }).wait();
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "done");

    // A task returning void still yields a Result that can be checked for success.
    EXPECT_TRUE(runtime.spawn([] {}).wait().ok());

    // A task that returns a failed Result passes its error text through to the waiter unchanged.
    auto refused = runtime.spawn([]() -> Result<int> { return fail("no port"); }).wait();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no port");

    Result<int> produced = runtime.spawn_blocking([]() -> Result<int> { return 42; }).wait();
    ASSERT_TRUE(produced.ok());
    EXPECT_EQ(*produced, 42);
}

TEST(TaskRuntime, ThrowingTaskBecomesAnError)
{
    TaskRuntime runtime = make_runtime();
    struct {
        std::function<int()> body;
        const char* expected;
    } cases[] = {
        {[]() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> int { throw 7; }, "task panicked"},
    };
    for (auto& c : cases) {
        auto on_worker = runtime.spawn(c.body).wait();
        auto on_blocking = runtime.spawn_blocking(c.body).wait();
        ASSERT_FALSE(on_worker.ok());
        ASSERT_FALSE(on_blocking.ok());
        EXPECT_EQ(on_worker.error(), c.expected);
        EXPECT_EQ(on_blocking.error(), c.expected);
    }
    // After four tasks have thrown, the worker pool must still run new tasks.
    EXPECT_EQ(*runtime.spawn([] { return 1; }).wait(), 1) << "the pool must survive a throw";
}

TEST(TaskRuntime, ResultCanBeTakenOnce)
{
    TaskRuntime runtime = make_runtime();
    auto handle = runtime.spawn([] { return 3; });
    EXPECT_EQ(*handle.wait(), 3);
    // wait hands the result over, so afterwards the handle is no longer ready and a second wait
    // reports an error instead of a value.
    EXPECT_FALSE(handle.ready());
    auto again = handle.wait();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "the task's result was already taken");
}

TEST(TaskRuntime, WaitUntilAnswersNothingBeforeTheTaskEnds)
{
    TaskRuntime runtime = make_runtime();
    Gate gate;
    auto handle = runtime.spawn([&] { return gate.wait(); });
    // The task cannot finish until the gate opens, so a deadline of now must come back empty
    // without blocking.
    EXPECT_EQ(handle.wait_until(std::chrono::steady_clock::now()), std::nullopt);
    EXPECT_FALSE(handle.ready());
    gate.open();
    auto result = handle.wait_for(k_real_bound);
    ASSERT_TRUE(result.has_value()) << "the task never finished";
    // The task returns the gate's answer, so false here means its own wait timed out.
    EXPECT_TRUE(result->value()) << "the gate wait timed out";
}

TEST(TaskRuntime, WorkerCountIsClampedOrAsAsked)
{
    TaskRuntime automatic = make_runtime();
    // With no count given, the worker count falls between 2 and 8 inclusive; an explicit count of
    // 3 is used exactly.
    EXPECT_GE(automatic.worker_count(), 2u);
    EXPECT_LE(automatic.worker_count(), 8u);
    EXPECT_EQ(make_runtime({.workers = 3}).worker_count(), 3u);
}

// A burst of tasks wakes every worker, though the spawner wakes only the first and the workers
// wake one another: each task here waits until all of its burst run at once. Whether a burst
// comes faster than a worker wakes is up to the scheduler, so there are several.
TEST(TaskRuntime, WorkersRunTasksInParallel)
{
    constexpr int bursts = 20;
    for (std::size_t workers : {2u, 8u}) {
        TaskRuntime runtime = make_runtime({.workers = workers});
        for (int burst = 0; burst < bursts; ++burst) {
            // A fresh Rendezvous for each burst, since an opened gate stays open. Its count equals
            // the worker count, so each task returns true only if every worker holds one of them
            // at the same moment.
            Rendezvous all(static_cast<int>(workers));
            std::vector<TaskHandle<bool>> handles;
            for (std::size_t i = 0; i < workers; ++i)
                handles.push_back(runtime.spawn([&] { return all.arrive_and_wait(); }));
            for (auto& handle : handles) ASSERT_TRUE(*handle.wait()) << workers << " workers did not all run at once";
        }
    }
}

TEST(TaskRuntime, TasksSpawnedFromManyThreadsAllRun)
{
    TaskRuntime runtime = make_runtime();
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::atomic<int> sum{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < threads; ++t) {
        spawners.emplace_back([&] {
            std::vector<TaskHandle<void>> handles;
            for (int i = 1; i <= per_thread; ++i) {
                auto body = [&sum, i] { sum += i; };
                // Odd i goes to the worker pool and even i to the blocking pool, so both pools are
                // fed from four threads at once.
                handles.push_back(i % 2 ? runtime.spawn(body) : runtime.spawn_blocking(body));
            }
            for (auto& handle : handles) EXPECT_TRUE(handle.wait().ok());
        });
    }
    for (auto& spawner : spawners) spawner.join();
    // Each thread adds 1 through 250, which is 250·251/2 = 31375, so four threads give 125500.
    EXPECT_EQ(sum.load(), threads * per_thread * (per_thread + 1) / 2);
}

TEST(TaskRuntime, BlockingPoolGrowsForSimultaneousWaits)
{
    constexpr int waits = 12;
    TaskRuntime runtime = make_runtime({.workers = 2});
    // Twelve parties with only two workers: every wait can only return true if the blocking pool
    // runs all twelve tasks at the same time.
    Rendezvous all(waits);
    std::vector<TaskHandle<bool>> handles;
    for (int i = 0; i < waits; ++i) {
        handles.push_back(runtime.spawn_blocking([&] { return all.arrive_and_wait(); }));
    }
    for (auto& handle : handles) EXPECT_TRUE(*handle.wait()) << "blocking tasks did not overlap";
    EXPECT_GE(runtime.blocking_thread_count(), 1u);
}

TEST(TaskRuntime, BlockingPoolStopsGrowingAtItsCap)
{
    TaskRuntime runtime = make_runtime({.workers = 2, .max_blocking_threads = 2});
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<TaskHandle<bool>> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(runtime.spawn_blocking([&] {
            int now = ++running;
            // Raises most to now unless it is already at least now. A failed compare_exchange_weak
            // reloads seen, and the loop ends once seen is no longer below now.
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
            bool opened = gate.wait();
            --running;
            return opened;
        }));
    }
    // With the cap at 2, two tasks block on the gate and the other three stay queued, so the
    // thread count must not pass 2.
    EXPECT_LE(runtime.blocking_thread_count(), 2u);
    gate.open();
    for (auto& handle : handles) EXPECT_TRUE(*handle.wait());
    // The queued three run only after the first two finish, so at most two were ever running
    // together.
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(runtime.blocking_thread_count(), 2u);
}

TEST(TaskRuntime, IdleBlockingThreadsEnd)
{
    ManualClock clock;
    TaskRuntime runtime = make_runtime({.workers = 2, .blocking_idle = 10s, .clock = &clock});
    ASSERT_TRUE(runtime.spawn_blocking([] {}).wait().ok());
    ASSERT_EQ(runtime.blocking_thread_count(), 1u);
    // The thread must already be sleeping on the manual clock; otherwise the advances below could
    // happen before its idle wait starts and be missed.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << "the idle thread never waited";
    // Nine seconds is short of the 10 s idle limit, so the thread must still be there.
    clock.advance(9s);
    EXPECT_EQ(runtime.blocking_thread_count(), 1u);
    // Reaching 10 s ends the idle thread, but it exits on its own thread, so the count is polled
    // in real time up to k_real_bound.
    clock.advance(1s);

    auto give_up = std::chrono::steady_clock::now() + k_real_bound;
    while (runtime.blocking_thread_count() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    EXPECT_EQ(runtime.blocking_thread_count(), 0u) << "the idle thread did not end";
    EXPECT_EQ(*runtime.spawn_blocking([] { return 5; }).wait(), 5) << "the pool must regrow";
}

TEST(TaskRuntime, DestructionDropsQueuedTasksAndFinishesRunningOnes)
{
    // A single worker, so the first task occupies it and the second has to queue behind it.
    auto runtime = std::make_unique<TaskRuntime>(make_runtime({.workers = 1}));
    Gate started;
    Gate release;
    auto running = runtime->spawn([&] {
        started.open();
        return release.wait();
    });
    ASSERT_TRUE(started.wait()) << "the first task never started";
    auto queued = runtime->spawn([] { return true; });

    // Destruction waits for the running task, which is blocked on release, so it runs on another
    // thread while this one checks the queued task.
    std::thread stopper([&] { runtime.reset(); });
    // The queued task is dropped while destruction is still waiting on the running one.
    Result<bool> dropped = queued.wait();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "the task was dropped because its runtime stopped");
    EXPECT_FALSE(running.ready());

    release.open();
    stopper.join();
    // The stopper has joined, so destruction has returned; a deadline of now must therefore
    // already find the running task's result.
    auto finished = running.wait_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(finished.has_value()) << "destruction returned before the running task ended";
    EXPECT_TRUE(finished->value());
}

TEST(TaskRuntime, ShutDownRefusesLaterTasksFromAnyThread)
{
    auto runtime = make_runtime({.workers = 1});
    ASSERT_EQ(*runtime.spawn([] { return 1; }).wait(), 1);
    runtime.shut_down();
    // A second shut_down must return without error.
    runtime.shut_down(); // a second call finds nothing left to stop

    std::vector<Result<int>> answers;
    answers.push_back(runtime.spawn([] { return 2; }).wait());
    answers.push_back(runtime.spawn_blocking([] { return 3; }).wait());
    // The other thread pushes only while this thread is blocked in join, so answers is never used
    // by two threads at once.
    std::thread other([&] { answers.push_back(runtime.spawn([] { return 4; }).wait()); });
    other.join();
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "the task was dropped because its runtime stopped");
    }
    // After shut_down the blocking pool holds no threads, even though a blocking task was just
    // refused.
    EXPECT_EQ(runtime.blocking_thread_count(), 0u);
}

TEST(TaskRuntime, DestructionLeavesATaskBehindAfterItsStopTimeout)
{
    auto runtime =
        std::make_unique<TaskRuntime>(make_runtime({.workers = 2, .stop_timeout = std::chrono::milliseconds(20)}));
    Gate started;
    // Shared ownership keeps the gate alive inside the task's closure, which can outlast the
    // runtime that left it running.
    auto release = std::make_shared<Gate>();
    auto stuck = runtime->spawn_blocking([&started, release] {
        started.open();
        return release->wait();
    });
    ASSERT_TRUE(started.wait()) << "the task never started";
    // With a 20 ms stop timeout, destruction returns while the task is still blocked on release.
    runtime.reset();
    EXPECT_FALSE(stuck.ready());

    release->open();
    auto result = stuck.wait_for(k_real_bound);
    ASSERT_TRUE(result.has_value()) << "the task left behind never finished";
    EXPECT_TRUE(result->value());
}

} // namespace
} // namespace tovan

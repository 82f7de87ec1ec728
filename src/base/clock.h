#pragma once

// Time for the whole shell goes through a Clock so that the many timing rules can be tested on a
// ManualClock instead of sleeping. Production code takes a `Clock&` (usually `system_clock()`).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tovan {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// All members may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual Instant now() const = 0;
    // Calendar time, for file ages and anything shown to people.
    virtual WallTime wall_now() const = 0;

    virtual void sleep_until(Instant deadline) = 0;
    void sleep_for(Duration duration) { sleep_until(now() + duration); }

    // Blocks on `cv` until `ready()` holds or this clock reaches `deadline`, and answers
    // `ready()`. `lock` must hold the mutex that guards what `ready` reads and that the notifier
    // of `cv` takes; it is held again on return. This is how other waits (channels, one-shots)
    // honour a manual clock.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            const std::function<bool()>& ready) = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
    WallTime wall_now() const override;
    void sleep_until(Instant deadline) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that only moves when a test moves it. Sleepers and clock-aware waits wake as soon as
// `advance` carries the time to their deadline; no real time passes.
class ManualClock final : public Clock {
public:
    // A fixed, arbitrary start far enough from the epoch that subtracting intervals stays valid.
    static constexpr Instant default_start = Instant(std::chrono::hours(1000));
    // 2024-01-01 00:00:00 UTC.
    static constexpr WallTime default_wall = WallTime(std::chrono::seconds(1704067200));

    explicit ManualClock(Instant start = default_start, WallTime wall = default_wall);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Instant now() const override;
    WallTime wall_now() const override;
    void sleep_until(Instant deadline) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override;

    // Moves both the monotonic and the wall time forward and wakes every waiter whose deadline
    // is reached. Must not be called while holding a mutex that a waiter on this clock uses.
    void advance(Duration duration);
    // Sets the wall time alone; the monotonic time and the sleepers are not affected.
    void set_wall(WallTime wall);

    // Number of threads blocked on this clock whose deadline lies in the future.
    std::size_t sleepers() const;
    // Blocks (in real time, at most `real_timeout`) until at least `count` threads are blocked
    // on this clock with a deadline in the future; answers whether that happened.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout);

private:
    struct Waiter {
        Instant deadline;
        std::mutex* mutex = nullptr;           // null for plain sleepers
        std::condition_variable* cv = nullptr; // null for plain sleepers
    };

    std::uint64_t add_waiter(Waiter waiter);
    std::size_t pending_sleepers() const;

    mutable std::mutex m_mutex;
    // Signalled whenever the time, the set of waiters or the number of running advances changes.
    std::condition_variable m_changed;
    Instant m_now;
    WallTime m_wall;
    std::map<std::uint64_t, Waiter> m_waiters;
    std::uint64_t m_next_id = 0;
    // Advances that are notifying waiters outside the lock; a waiter leaves only when this is zero
    // so that no advance touches a mutex or condition variable that has gone away.
    std::size_t m_advancing = 0;
};

} // namespace tovan

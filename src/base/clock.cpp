/*
 * Provides the real clock on the standard steady and system clocks, and a manual clock whose time
 * moves only through advance. ManualClock keeps a map of waiters under m_mutex: sleep_until and
 * wait_until register through add_waiter. advance moves the time, collects the condition-variable
 * waiters whose deadline has passed and notifies each under its own mutex. m_changed tells
 * sleepers, leaving waiters and wait_for_sleepers that the time, the waiters or the number of
 * running advances changed.
 */
#include "base/clock.h"

#include <thread>
#include <utility>
#include <vector>

namespace tovan {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& ready)
{
    // The standard predicate wait answers ready() as it stands when it wakes, whether woken by a
    // notify or by the deadline.
    return cv.wait_until(lock, deadline, ready);
}

Clock& system_clock()
{
    // Never destroyed: detached threads (a Studio start, a child being stopped) may still read
    // the clock while the process exits.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

ManualClock::ManualClock(Instant start, WallTime wall) : m_now(start), m_wall(wall) {}

Instant ManualClock::now() const
{
    std::lock_guard guard(m_mutex);
    return m_now;
}

WallTime ManualClock::wall_now() const
{
    std::lock_guard guard(m_mutex);
    return m_wall;
}

// Callers hold m_mutex. Ids start at 1 and only grow, so erasing one waiter never removes another
// with the same deadline; the notify lets wait_for_sleepers recount.
std::uint64_t ManualClock::add_waiter(Waiter waiter)
{
    std::uint64_t id = ++m_next_id;
    m_waiters.emplace(id, waiter);
    m_changed.notify_all();
    return id;
}

void ManualClock::sleep_until(Instant deadline)
{
    std::unique_lock lock(m_mutex);
    // A deadline already reached returns at once without registering, so it is never counted as a
    // sleeper.
    if (m_now >= deadline) return;
    std::uint64_t id = add_waiter(Waiter{deadline});
    // Plain sleepers wait on m_changed itself, which advance signals after moving the time; that
    // is why they carry no mutex or condition variable.
    m_changed.wait(lock, [&] { return m_now >= deadline; });
    m_waiters.erase(id);
    m_changed.notify_all();
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& ready)
{
    // Checked before the clock is touched, so a condition that already holds answers true even
    // past the deadline.
    if (ready()) return true;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(m_mutex);
        // An expired deadline answers false without registering, with the caller's lock still
        // held.
        if (m_now >= deadline) return false;
        id = add_waiter(Waiter{deadline, lock.mutex(), &cv});
    }
    // Reading the time takes m_mutex while the caller's mutex is held; `advance` never holds
    // m_mutex while taking the caller's mutex, so the order is safe, and because `advance` takes
    // the caller's mutex before notifying, a wake-up cannot slip between the check and the wait.
    while (!ready() && now() < deadline) cv.wait(lock);

    // The caller's mutex is released first because an advance still counted in m_advancing may
    // need that mutex to notify, and waiting for it while holding the mutex would block both.
    lock.unlock();
    {
        std::unique_lock guard(m_mutex);
        m_waiters.erase(id);
        m_changed.notify_all();
        // Erasing first keeps later advances from collecting this waiter; waiting for m_advancing
        // to reach zero covers advances that collected it earlier.
        m_changed.wait(guard, [&] { return m_advancing == 0; });
    }
    lock.lock();
    // Evaluated again under the caller's mutex, since the guarded state may have changed while it
    // was released.
    return ready();
}

void ManualClock::advance(Duration duration)
{
    std::vector<Waiter> to_wake;
    {
        std::lock_guard guard(m_mutex);
        m_now += duration;
        // The wall time moves by the same amount, converted to the system clock's duration.
        m_wall += std::chrono::duration_cast<WallTime::duration>(duration);
        for (const auto& [id, waiter] : m_waiters) {
            // Only clock-aware waits are collected; plain sleepers wake through m_changed. Copies
            // are taken because the map may change once m_mutex is released.
            if (waiter.cv != nullptr && waiter.deadline <= m_now) to_wake.push_back(waiter);
        }
        ++m_advancing;
        m_changed.notify_all();
    }
    for (const Waiter& waiter : to_wake) {
        // Taking the waiter's mutex before notifying means the waiter is either before its check
        // or already inside cv.wait, so the wake-up is not lost.
        std::lock_guard guard(*waiter.mutex);
        waiter.cv->notify_all();
    }
    std::lock_guard guard(m_mutex);
    --m_advancing;
    m_changed.notify_all();
}

void ManualClock::set_wall(WallTime wall)
{
    std::lock_guard guard(m_mutex);
    m_wall = wall;
}

std::size_t ManualClock::pending_sleepers() const
{
    std::size_t count = 0;
    // Callers hold m_mutex. A waiter whose deadline has passed but which has not yet removed
    // itself is not counted.
    for (const auto& [id, waiter] : m_waiters) {
        if (waiter.deadline > m_now) ++count;
    }
    return count;
}

std::size_t ManualClock::sleepers() const
{
    std::lock_guard guard(m_mutex);
    return pending_sleepers();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout)
{
    std::unique_lock lock(m_mutex);
    // Rechecked on every m_changed signal; this wait runs in real time, unlike every other wait
    // here.
    return m_changed.wait_for(lock, real_timeout, [&] { return pending_sleepers() >= count; });
}

} // namespace tovan

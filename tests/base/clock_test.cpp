/*
 * Checks the process-wide system clock and ManualClock, the test clock that other tests use for
 * deadlines. ManualClock starts at fixed monotonic and wall instants, which advance moves together
 * and set_wall moves apart. A thread sleeping on it stays blocked until advance reaches its
 * deadline, and wait_for_sleepers lets a test wait, in real time, until the expected number of
 * threads have gone to sleep. Cross-thread results come back through one-shots and channels
 * bounded by k_real_bound.
 */
#include "base/clock.h"
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr auto k_real_bound = 10s;

// system_clock gives the same object on every call, and sleep_for lets at least the requested time
// pass.
TEST(SystemClock, SleepForLetsAtLeastThatMuchTimePass)
{
    Clock& clock = system_clock();
    EXPECT_EQ(&clock, &system_clock());
    Instant before = clock.now();
    clock.sleep_for(2ms);
    EXPECT_GE(clock.now() - before, 2ms);
}

TEST(ManualClock, AdvanceMovesMonotonicAndWallTimeTogether)
{
    ManualClock clock;
    EXPECT_EQ(clock.now(), ManualClock::default_start);
    EXPECT_EQ(clock.wall_now(), ManualClock::default_wall);

    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - ManualClock::default_start, 1500ms);
    EXPECT_EQ(clock.wall_now() - ManualClock::default_wall, 1500ms);
}

// Moving the wall time, here six hours ahead, leaves the monotonic time at its start.
TEST(ManualClock, SetWallLeavesMonotonicTimeAlone)
{
    ManualClock clock;
    WallTime later = ManualClock::default_wall + std::chrono::hours(6);
    clock.set_wall(later);
    EXPECT_EQ(clock.wall_now(), later);
    EXPECT_EQ(clock.now(), ManualClock::default_start);
}

TEST(ManualClock, SleeperWakesOnlyWhenItsDeadlineIsReached)
{
    ManualClock clock;
    auto [woke_tx, woke_rx] = make_one_shot<Instant>();
    std::thread sleeper([&clock, tx = std::move(woke_tx)]() mutable {
        clock.sleep_for(5s);
        tx.send(clock.now());
    });

    // Advancing before the sleeper registers would move its deadline further out, so the test
    // waits for it first.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << "the sleeper never went to sleep";
    // At 4999ms the 5s deadline is not reached and the sleeper stays; one more millisecond reaches
    // it exactly.
    clock.advance(4999ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    auto woke_at = woke_rx.receive_for(k_real_bound);
    sleeper.join();
    ASSERT_TRUE(woke_at.has_value()) << "the sleeper did not wake after its deadline";
    // The woken thread sees exactly start plus 5s, so advance stops at the requested time and
    // never overshoots.
    EXPECT_EQ(*woke_at, ManualClock::default_start + 5s);
}

TEST(ManualClock, AdvanceWakesOnlyThoseWhoseDeadlinePassed)
{
    ManualClock clock;
    Channel<int> woke;
    std::thread short_sleeper([&] {
        clock.sleep_for(1s);
        woke.send(1);
    });
    std::thread long_sleeper([&] {
        clock.sleep_for(3s);
        woke.send(3);
    });

    ASSERT_TRUE(clock.wait_for_sleepers(2, 10s));
    // At 2s only the 1s sleeper's deadline has passed; one more second brings the total to 3s and
    // wakes the other.
    clock.advance(2s);
    EXPECT_EQ(woke.receive_for(k_real_bound), 1);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    EXPECT_EQ(woke.receive_for(k_real_bound), 3);
    short_sleeper.join();
    long_sleeper.join();
}

// A deadline at or before now returns without registering a sleeper, and so does a negative
// duration.
TEST(ManualClock, SleepUntilAPastInstantReturnsAtOnce)
{
    ManualClock clock;
    clock.sleep_until(clock.now());
    clock.sleep_for(-1s);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WaitForSleepersGivesUpAfterItsRealTimeout)
{
    ManualClock clock;
    // With no thread ever sleeping, the wait gives up after 1ms of real time and returns false.
    EXPECT_FALSE(clock.wait_for_sleepers(1, 1ms));
}

} // namespace
} // namespace tovan

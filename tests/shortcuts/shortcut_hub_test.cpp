/*
 * Checks how ShortcutHub turns key_down, key_up and cancel_fn on its two push keys into phases
 * delivered to named listeners. A press gives Down and then ends in Tap, in Hold followed by
 * HoldEnd, or in Cancel. Hold comes from a timer that the hub hands to an injected scheduler
 * together with a clock. Most tests use a manual clock and a scheduler that only stores timers, so
 * each test decides when time passes and when timers run. The last two tests run timers on real
 * threads to check the order of delivery under concurrency.
 */
#include "shortcuts/shortcut_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../base/stress_threads.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using Phases = std::vector<KeyPhase>;

// Records the phases each key's listener saw. Any thread.
class Recorder {
public:
    // Registering under the name "record" replaces any earlier "record" listener for that key,
    // because listeners are keyed by key and name.
    void listen(ShortcutHub& hub, PushKey key)
    {
        hub.add_key_listener(key, "record", make_key_callback([this, key](KeyPhase phase) {
                                 std::lock_guard lock(m_mutex);
                                 m_seen[static_cast<int>(key)].push_back(phase);
                             }));
    }
    Phases seen(PushKey key) const
    {
        std::lock_guard lock(m_mutex);
        return m_seen[static_cast<int>(key)];
    }

private:
    mutable std::mutex m_mutex;
    // One list for each of the two keys, indexed by the key's integer value.
    Phases m_seen[2];
};

// A hub on the manual clock whose hold timers wait until the test runs them, so that the order of
// timer and release is the test's choice.
class KeyHubTest : public ::testing::Test {
protected:
    // The scheduler ignores the timer's name and only queues its body. clock and timers are
    // declared before hub, so both exist by the time hub is constructed with them.
    KeyHubTest()
        : hub(clock, [this](const std::string&, std::function<void()> body) { timers.push_back(std::move(body)); })
    {
        recorder.listen(hub, PushKey::PanelShortcut);
        recorder.listen(hub, PushKey::Fn);
    }

    // Runs the timers started so far; each has slept through when the clock is past its deadline.
    void run_timers()
    {
        // Swapping first means that any timer queued while these run goes into the next batch
        // instead of growing the vector being iterated.
        std::vector<std::function<void()>> due;
        due.swap(timers);
        for (auto& timer : due) timer();
    }

    ManualClock clock;
    std::vector<std::function<void()>> timers;
    ShortcutHub hub;
    Recorder recorder;
};

// Across these cases the boundary sits at 300 ms. A release at 299 ms gives Tap even if the timer
// runs afterwards. A release at 300 ms gives Hold and then HoldEnd even when the release is
// handled before the timer, so key_up judges by elapsed time and does not wait for the timer. The
// local Recorder replaces the fixture's "record" listener, so each case sees only its own phases.
TEST_F(KeyHubTest, ReleaseDecidesBetweenTapAndHoldWhicheverComesFirst)
{
    struct Case {
        std::chrono::milliseconds released_after;
        bool timer_first;
        Phases expected;
    } cases[] = {
        {0ms, false, {KeyPhase::Down, KeyPhase::Tap}},
        {299ms, false, {KeyPhase::Down, KeyPhase::Tap}},
        {299ms, true, {KeyPhase::Down, KeyPhase::Tap}},
        {300ms, true, {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}},
        {300ms, false, {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}},
        {2000ms, true, {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}},
        {2000ms, false, {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}},
    };
    for (const Case& c : cases) {
        for (PushKey key : {PushKey::PanelShortcut, PushKey::Fn}) {
            Recorder seen;
            seen.listen(hub, key);
            hub.key_down(key);
            clock.advance(c.released_after);
            // A timer that has not slept through yet stays asleep: it is run after the release.
            if (c.timer_first && c.released_after >= key_hold_delay) run_timers();
            hub.key_up(key);
            // Moves the clock past every pending deadline so that a leftover timer gets its
            // chance; after a Tap it must add nothing.
            clock.advance(key_hold_delay);
            run_timers();
            EXPECT_EQ(seen.seen(key), c.expected)
                << "key " << int(key) << " released after " << c.released_after.count() << " ms"
                << (c.timer_first ? ", timer first" : ", release first");
        }
    }
}

// Pressing the panel shortcut while Fn is down is ignored entirely, including its release. Fn
// completes normally.
TEST_F(KeyHubTest, PressWhileTheOtherKeyIsDownGivesNothing)
{
    hub.key_down(PushKey::Fn);
    hub.key_down(PushKey::PanelShortcut);
    clock.advance(400ms);
    run_timers();
    hub.key_up(PushKey::PanelShortcut);
    hub.key_up(PushKey::Fn);

    EXPECT_EQ(recorder.seen(PushKey::PanelShortcut), Phases{});
    EXPECT_EQ(recorder.seen(PushKey::Fn), (Phases{KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}));
}

// After Hold, cancel_fn ends the press with Cancel instead of HoldEnd, and the following key_up
// adds nothing. cancel_fn has no effect on the panel shortcut, and Fn's list stays at three
// phases.
TEST_F(KeyHubTest, FnUsedWithAnotherKeyIsCancelledAndItsReleaseGivesNothing)
{
    hub.key_down(PushKey::Fn);
    clock.advance(350ms);
    run_timers();
    hub.cancel_fn();
    hub.key_up(PushKey::Fn);
    EXPECT_EQ(recorder.seen(PushKey::Fn), (Phases{KeyPhase::Down, KeyPhase::Hold, KeyPhase::Cancel}));

    // A held panel shortcut is not cancelled by typing.
    hub.key_down(PushKey::PanelShortcut);
    hub.cancel_fn();
    hub.key_up(PushKey::PanelShortcut);
    EXPECT_EQ(recorder.seen(PushKey::PanelShortcut), (Phases{KeyPhase::Down, KeyPhase::Tap}));
    EXPECT_EQ(recorder.seen(PushKey::Fn).size(), 3u);
}

// At 350 ms the first press's timer is due, but it belongs to a press that has already ended. The
// second press is only 150 ms old, so the first timer must not give it a Hold.
TEST_F(KeyHubTest, OldTimerLeavesANewPressOfTheSameKeyToItsOwnTimer)
{
    hub.key_down(PushKey::PanelShortcut);
    clock.advance(200ms);
    hub.key_up(PushKey::PanelShortcut); // Tap
    hub.key_down(PushKey::PanelShortcut);
    clock.advance(150ms); // the first timer is due, the second is not
    // Only the first timer is run; the second press's timer stays queued for later.
    auto first = std::move(timers.front());
    timers.erase(timers.begin());
    first();
    EXPECT_EQ(recorder.seen(PushKey::PanelShortcut), (Phases{KeyPhase::Down, KeyPhase::Tap, KeyPhase::Down}));

    clock.advance(150ms);
    run_timers();
    hub.key_up(PushKey::PanelShortcut);
    EXPECT_EQ(recorder.seen(PushKey::PanelShortcut),
              (Phases{KeyPhase::Down, KeyPhase::Tap, KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}));
}

// The timer runs on a real thread, and the Fn listener blocks inside Hold. A key_up or cancel_fn
// made meanwhile returns without delivering, and its end phase is delivered only after Hold's call
// returns. If key_up or cancel_fn waited for that delivery, this thread would block until the
// listener's 10-second timeout.
TEST(KeyHubOrder, AnEndWhileHoldIsBeingDeliveredComesAfterIt)
{
    for (KeyPhase end : {KeyPhase::HoldEnd, KeyPhase::Cancel}) {
        ManualClock clock;
        std::vector<std::function<void()>> timers;
        ShortcutHub hub(clock,
                        [&](const std::string&, std::function<void()> body) { timers.push_back(std::move(body)); });
        std::mutex mutex;
        std::condition_variable changed;
        bool in_hold = false;
        bool go_on = false;
        Phases fn;
        Phases other;
        hub.add_key_listener(PushKey::PanelShortcut, "record", make_key_callback([&](KeyPhase phase) {
                                 std::lock_guard lock(mutex);
                                 other.push_back(phase);
                             }));
        hub.add_key_listener(PushKey::Fn, "record", make_key_callback([&](KeyPhase phase) {
                                 std::unique_lock lock(mutex);
                                 fn.push_back(phase);
                                 if (phase != KeyPhase::Hold) return;
                                 in_hold = true;
                                 changed.notify_all();
                                 // The timeout keeps a hub that never lets the test continue from
                                 // hanging the run.
                                 changed.wait_for(lock, std::chrono::seconds(10), [&] { return go_on; });
                             }));
        hub.key_down(PushKey::Fn);
        clock.advance(key_hold_delay);
        ASSERT_EQ(timers.size(), 1u);
        std::thread timer(timers.front());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_hold; }));
        }
        // The timer is inside Hold's delivery: the end waits for it, and a new press is ignored.
        if (end == KeyPhase::HoldEnd)
            hub.key_up(PushKey::Fn);
        else
            hub.cancel_fn();
        // Fn still counts as down, so this press of the other key is ignored and never reaches
        // other.
        hub.key_down(PushKey::PanelShortcut);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(fn, (Phases{KeyPhase::Down, KeyPhase::Hold}));
            go_on = true;
        }
        changed.notify_all();
        timer.join();
        EXPECT_EQ(fn, (Phases{KeyPhase::Down, KeyPhase::Hold, end}));
        EXPECT_EQ(other, Phases{});
        // Afterwards the keys take presses again.
        hub.key_up(PushKey::Fn);
        hub.key_down(PushKey::PanelShortcut);
        hub.key_up(PushKey::PanelShortcut);
        EXPECT_EQ(other, (Phases{KeyPhase::Down, KeyPhase::Tap}));
        EXPECT_EQ(fn.size(), 3u);
    }
}

// Listeners are called in the order they were added. Replacing a name removes the old entry and
// adds the new one at the end, which is why "quick" comes before "voice-new". A callback may add
// listeners and emit again without deadlock. The "late" listener is not called by the emission
// that was already running, because that emission works on the list as it stood when it began.
TEST_F(KeyHubTest, ListenersAreReplacedByNameAndKeyAndMayEmitFromTheirCallback)
{
    std::vector<std::string> calls;
    auto named = [&](std::string tag) { return make_key_callback([&calls, tag](KeyPhase) { calls.push_back(tag); }); };
    hub.add_key_listener(PushKey::PanelShortcut, "voice", named("voice-old"));
    hub.add_key_listener(PushKey::Fn, "voice", named("voice-fn"));
    hub.add_key_listener(PushKey::PanelShortcut, "quick-task", named("quick"));
    hub.add_key_listener(PushKey::PanelShortcut, "voice", named("voice-new"));
    // A listener that adds a listener and emits again from inside its call.
    hub.add_key_listener(PushKey::Fn, "reentrant", make_key_callback([&](KeyPhase phase) {
                             if (phase != KeyPhase::Cancel) return;
                             hub.add_key_listener(PushKey::Fn, "late", named("late"));
                             hub.emit_key_event(PushKey::PanelShortcut, KeyPhase::Tap);
                         }));

    hub.emit_key_event(PushKey::PanelShortcut, KeyPhase::Tap);
    EXPECT_EQ(calls, (std::vector<std::string>{"quick", "voice-new"}));
    calls.clear();
    hub.emit_key_event(PushKey::Fn, KeyPhase::Cancel);
    EXPECT_EQ(calls, (std::vector<std::string>{"voice-fn", "quick", "voice-new"}));
}

// Each key's status is kept separately; a key that has never been set reports Off.
TEST_F(KeyHubTest, StatusOfAKeyNeverSetIsOffAndTheLastSetWins)
{
    EXPECT_EQ(hub.key_status(PushKey::PanelShortcut), KeyStatus::Off);
    hub.set_key_status(PushKey::Fn, KeyStatus::Ready);
    hub.set_key_status(PushKey::PanelShortcut, KeyStatus::NotRegistered);
    hub.set_key_status(PushKey::Fn, KeyStatus::Off);
    EXPECT_EQ(hub.key_status(PushKey::Fn), KeyStatus::Off);
    EXPECT_EQ(hub.key_status(PushKey::PanelShortcut), KeyStatus::NotRegistered);
}

// Real threads and the real clock: presses and releases from several threads while the timers run.
// Every accepted press must end in exactly one of Tap, Hold + HoldEnd or Cancel, Hold never twice.
TEST(KeyHubStress, EveryPressEndsOnceUnderRealThreads)
{
    // The scheduler is called from the presser threads, so the list of timer threads needs its own
    // lock.
    std::mutex threads_mutex;
    std::vector<testing::BoundedThread> threads;
    ShortcutHub hub(system_clock(), [&](const std::string&, std::function<void()> body) {
        std::lock_guard lock(threads_mutex);
        threads.emplace_back(std::move(body));
    });
    std::mutex seen_mutex;
    Phases seen[2];
    for (PushKey key : {PushKey::PanelShortcut, PushKey::Fn}) {
        hub.add_key_listener(key, "record", make_key_callback([&, key](KeyPhase phase) {
                                 std::lock_guard lock(seen_mutex);
                                 seen[static_cast<int>(key)].push_back(phase);
                             }));
    }

    // Mostly taps, every fourth press held past the hold delay, with pauses between presses, so
    // that presses of both keys are accepted and timers and releases race.
    auto presser = [&](PushKey key, std::chrono::milliseconds tap) {
        // Rounds 0, 4, 8 and 12 are held past the delay. Fn is cancelled in rounds 0, 5, 10 and
        // 15, so round 0 cancels a held press and the others cancel taps or early holds.
        for (int round = 0; round < 16; ++round) {
            hub.key_down(key);
            std::this_thread::sleep_for(round % 4 == 0 ? key_hold_delay + tap : tap);
            if (key == PushKey::Fn && round % 5 == 0) hub.cancel_fn();
            hub.key_up(key);
            std::this_thread::sleep_for(2 * tap);
        }
    };
    testing::BoundedThread a([&] { presser(PushKey::PanelShortcut, 7ms); });
    testing::BoundedThread b([&] { presser(PushKey::Fn, 11ms); });
    a.join_within(30s, "the panel shortcut's presser");
    b.join_within(30s, "the Fn key's presser");
    {
        std::lock_guard lock(threads_mutex);
        for (auto& thread : threads) thread.join_within(30s, "a hold timer thread");
    }

    // Walks each key's phases as Down, an optional Hold, and then one end: a held press must end
    // in HoldEnd or Cancel, an unheld one in Tap or Cancel. Any extra or missing phase breaks this
    // pattern.
    for (const Phases& phases : seen) {
        size_t i = 0;
        while (i < phases.size()) {
            ASSERT_EQ(phases[i], KeyPhase::Down) << "at " << i;
            ++i;
            ASSERT_LT(i, phases.size());
            if (phases[i] == KeyPhase::Hold) ++i;
            ASSERT_LT(i, phases.size());
            const KeyPhase end = phases[i];
            const bool held = phases[i - 1] == KeyPhase::Hold;
            if (held)
                ASSERT_TRUE(end == KeyPhase::HoldEnd || end == KeyPhase::Cancel) << "at " << i;
            else
                ASSERT_TRUE(end == KeyPhase::Tap || end == KeyPhase::Cancel) << "at " << i;
            ++i;
        }
    }
    // A press made while the other key is down is ignored, so no exact count is expected. The test
    // only requires that some presses were accepted.
    EXPECT_FALSE(seen[0].empty() && seen[1].empty());
}

} // namespace
} // namespace tovan

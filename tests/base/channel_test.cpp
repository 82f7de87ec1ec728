/*
 * Exercises Channel<T>, a multi-producer queue whose copies share one queue, and the one-shot
 * sender/receiver pair from make_one_shot. The tests cover FIFO order, draining after close,
 * move-only values, per-producer ordering under threads, and waking a blocked receiver on close.
 * They also cover deadlines on both the steady clock and a ManualClock. Results from worker
 * threads come back through one-shots read with receive_for(k_real_bound), so a broken channel
 * fails the test instead of hanging it.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Real-time ceiling on every cross-thread wait in these tests; a correct run never comes near it.
constexpr auto k_real_bound = 10s;

// Close stops new sends, which return false, but values already queued still come out in order.
// Only once the queue is empty do receive and receive_for give none.
TEST(Channel, DeliversInSendingOrderAndDrainsAfterClose)
{
    Channel<std::string> channel;
    EXPECT_TRUE(channel.send("a"));
    EXPECT_TRUE(channel.send("b"));
    channel.close();
    EXPECT_TRUE(channel.closed());
    EXPECT_FALSE(channel.send("c"));

    EXPECT_EQ(channel.receive(), "a");
    EXPECT_EQ(channel.try_receive(), "b");
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.receive_for(k_real_bound), std::nullopt);
}

// A copy is another handle on the same queue, so a value sent through one handle is received
// through the other, and closing either handle closes both.
TEST(Channel, CopiesShareOneQueue)
{
    Channel<int> sender;
    Channel<int> receiver = sender;
    ASSERT_TRUE(sender.send(4));
    EXPECT_EQ(receiver.try_receive(), 4);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    receiver.close();
    EXPECT_TRUE(sender.closed());
}

// A deadline already in the past does not hide a queued value: the empty channel gives none, and
// the same call after a send gives 9.
TEST(Channel, QueuedValueWinsOverAPassedDeadline)
{
    Channel<int> channel;
    Instant past = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(channel.receive_until(past), std::nullopt);
    ASSERT_TRUE(channel.send(9));
    EXPECT_EQ(channel.receive_until(past), 9);
}

// The value is moved in and moved out; receive yields optional<unique_ptr>, so both layers are
// checked before dereferencing.
TEST(Channel, CarriesMoveOnlyValues)
{
    Channel<std::unique_ptr<int>> channel;
    ASSERT_TRUE(channel.send(std::make_unique<int>(3)));
    auto value = channel.receive();
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, 3);
}

// Each thread owns a copy of the channel. Values from different producers may interleave freely,
// but each producer's values must arrive in sending order.
TEST(Channel, ManyProducersKeepTheirOwnOrder)
{
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    Channel<std::pair<int, int>> channel;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([channel, p]() mutable {
            for (int i = 0; i < per_producer; ++i) channel.send({p, i});
        });
    }
    // next[p] is the index expected next from producer p. For example, receiving {2, 5} requires
    // next[2] == 5 and then sets it to 6.
    std::vector<int> next(producers, 0);
    for (int received = 0; received < producers * per_producer; ++received) {
        auto value = channel.receive_for(k_real_bound);
        ASSERT_TRUE(value) << "a value never arrived";
        EXPECT_EQ(value->second, next[value->first]) << "producer " << value->first;
        next[value->first] = value->second + 1;
    }
    // After all 8000 receives and the joins, the queue must be empty and every producer must have
    // delivered exactly 2000 values.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(channel.try_receive(), std::nullopt);
    EXPECT_EQ(next, std::vector<int>(producers, per_producer));
}

// The receiver may or may not be blocked in receive when close runs; in either order it must end
// with none rather than wait forever.
TEST(Channel, CloseWakesABlockedReceiver)
{
    Channel<int> channel;
    auto [result_tx, result_rx] = make_one_shot<std::optional<int>>();
    std::thread receiver([channel, tx = std::move(result_tx)]() mutable { tx.send(channel.receive()); });
    channel.close();
    auto result = result_rx.receive_for(k_real_bound);
    receiver.join();
    ASSERT_TRUE(result.has_value()) << "the receiver stayed blocked after close";
    EXPECT_EQ(*result, std::nullopt);
}

// Once the receiver is waiting on the manual clock, only advancing that clock can end its 3s wait.
TEST(Channel, DeadlineOnAManualClockExpiresOnlyWhenAdvanced)
{
    ManualClock clock;
    Channel<int> channel;
    auto [result_tx, result_rx] = make_one_shot<std::optional<int>>();
    std::thread receiver(
        [&clock, channel, tx = std::move(result_tx)]() mutable { tx.send(channel.receive_for(clock, 3s)); });
    // The test must wait for the receiver to register before advancing. Otherwise the advance
    // could land first, and the receiver's deadline would then be 3s after the advanced time, so
    // it would never expire.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)) << "the receiver never waited on the clock";
    clock.advance(3s);
    auto result = result_rx.receive_for(k_real_bound);
    receiver.join();
    ASSERT_TRUE(result.has_value()) << "the receiver did not time out";
    EXPECT_EQ(*result, std::nullopt);
}

// The value crosses threads once; a later try_receive finds nothing because the first receive took
// it.
TEST(OneShot, DeliversAValueAcrossThreads)
{
    auto [tx, rx] = make_one_shot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("answer"); });
    EXPECT_EQ(rx.receive_for(k_real_bound), "answer");
    sender.join();
    EXPECT_EQ(rx.try_receive(), std::nullopt) << "the value can be taken only once";
}

// Only the first send is kept; the second is ignored.
TEST(OneShot, FirstSendWins)
{
    auto [tx, rx] = make_one_shot<int>();
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(rx.receive(), 1);
}

// Destroying a sender that never sent counts as an answer of none, so the blocked receive returns.
TEST(OneShot, DroppedSenderWakesTheReceiverWithoutValue)
{
    auto [tx, rx] = make_one_shot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        auto gone = std::move(tx); // destroyed at the end of this scope without sending
    });
    EXPECT_EQ(rx.receive(), std::nullopt);
    sender.join();
}

// Move-assigning drops the sender first held, so first.receiver ends with none. The moved-in
// sender still feeds second.receiver.
TEST(OneShot, MoveAssigningOverASenderCountsAsDroppingIt)
{
    auto first = make_one_shot<int>();
    auto second = make_one_shot<int>();
    first.sender = std::move(second.sender);
    EXPECT_EQ(first.receiver.receive(), std::nullopt);
    first.sender.send(5);
    EXPECT_EQ(second.receiver.receive(), 5);
}

// The receiver times out at 3s on the manual clock and is destroyed, then the sender sends anyway.
// The value must not outlive both ends.
TEST(OneShot, LateSendAfterTheReceiverGaveUpIsDropped)
{
    ManualClock clock;
    auto [tx, rx] = make_one_shot<std::shared_ptr<int>>();
    auto [result_tx, result_rx] = make_one_shot<bool>();
    std::thread receiver([&clock, rx = std::move(rx), out = std::move(result_tx)]() mutable {
        out.send(rx.receive_for(clock, 3s).has_value());
        // The receiver goes away here, before the sender answers.
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(3s);
    EXPECT_EQ(result_rx.receive_for(k_real_bound), false);
    receiver.join();

    auto late = std::make_shared<int>(1);
    std::weak_ptr<int> watch = late;
    tx.send(std::move(late));
    // Replacing tx destroys the old sender, the last holder of the shared state; the expired
    // weak_ptr shows that the sent value was freed along with it.
    tx = make_one_shot<std::shared_ptr<int>>().sender;
    EXPECT_TRUE(watch.expired()) << "the dropped value must be released with the channel";
}

TEST(OneShot, ValueSentBeforeTheManualDeadlineIsReceived)
{
    ManualClock clock;
    auto [tx, rx] = make_one_shot<int>();
    auto [result_tx, result_rx] = make_one_shot<std::optional<int>>();
    std::thread receiver(
        [&clock, rx = std::move(rx), out = std::move(result_tx)]() mutable { out.send(rx.receive_for(clock, 3s)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    // One millisecond short of the 3s deadline, the receiver must still be asleep, so the value
    // sent next is the one it receives.
    clock.advance(2999ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "the wait ended before its deadline";
    tx.send(7);
    auto result = result_rx.receive_for(k_real_bound);
    receiver.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
}

} // namespace
} // namespace tovan

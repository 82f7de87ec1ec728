/*
 * Tests for SetOnce, a slot that keeps the first value given to it. The tests cover the empty slot
 * and its fallback, refusal of later values, when stored and refused values are released, and many
 * threads setting and reading at once, where exactly one setter wins and readers never see a
 * partial value.
 */
#include "base/set_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

TEST(SetOnce, FirstValueWins)
{
    SetOnce<std::uint16_t> port;
    EXPECT_EQ(port.get(), nullptr);
    // get_or returns the fallback while the slot is empty and the stored value once set.
    EXPECT_EQ(port.get_or(4317), 4317);

    EXPECT_TRUE(port.set(5000));
    EXPECT_FALSE(port.set(6000));
    ASSERT_NE(port.get(), nullptr);
    EXPECT_EQ(*port.get(), 5000);
    EXPECT_EQ(port.get_or(4317), 5000);
}

TEST(SetOnce, ReleasesStoredAndRefusedValues)
{
    auto stored = std::make_shared<int>(1);
    auto refused = std::make_shared<int>(2);
    std::weak_ptr<int> stored_watch = stored;
    std::weak_ptr<int> refused_watch = refused;
    {
        SetOnce<std::shared_ptr<int>> slot;
        ASSERT_TRUE(slot.set(std::move(stored)));
        ASSERT_FALSE(slot.set(std::move(refused)));
        // The refused pointer's last owner is released by the time set returns, not kept in the
        // slot.
        EXPECT_TRUE(refused_watch.expired());
        EXPECT_FALSE(stored_watch.expired());
    }
    // Destroying the slot releases the stored value.
    EXPECT_TRUE(stored_watch.expired());
}

TEST(SetOnce, ConcurrentSettersAgreeOnOneWinnerThatReadersSeeWhole)
{
    constexpr int setters = 8;
    SetOnce<std::string> slot;
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < setters; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each setter offers 64 copies of its own letter, so any mix of letters in one string
            // would show a torn write.
            if (slot.set(std::string(64, static_cast<char>('a' + i)))) ++winners;
        });
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int reads = 0; reads < 1000; ++reads) {
                if (const std::string* seen = slot.get()) {
                    // A reader that sees a value checks that all 64 characters match the first, so
                    // a string seen before it is fully built would fail.
                    EXPECT_EQ(*seen, std::string(64, seen->front()));
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // Exactly one of the eight set calls returns true.
    EXPECT_EQ(winners.load(), 1);
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(slot.get()->size(), 64u);
}

} // namespace
} // namespace tovan

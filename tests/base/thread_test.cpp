#include "base/thread.h"
#include "base/channel.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr auto k_real_bound = 10s;

std::string current_thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SpawnDetachedThread, RunsTheBodyUnderItsNameAndStack)
{
    constexpr std::size_t stack = 8u << 20;
    auto [tx, rx] = make_one_shot<std::pair<std::string, std::size_t>>();
    auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
    Status started = spawn_detached_thread(
        "tovan-config-builder",
        [shared_tx] {
            pthread_attr_t attributes;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            shared_tx->send({current_thread_name(), size});
        },
        stack);
    ASSERT_TRUE(started.ok()) << started.error();
    auto seen = rx.receive_for(k_real_bound);
    ASSERT_TRUE(seen.has_value()) << "the thread never ran";
    EXPECT_EQ(seen->first, "tovan-config-bu");
    EXPECT_GE(seen->second, stack);
}

TEST(SpawnJoinableThread, NamesTheThreadAndJoinRunsTheBodyToItsEnd)
{
    struct Case {
        const char* name;
        const char* seen;
    };
    for (const Case& c :
         {Case{"tovan-worker", "tovan-worker"}, Case{"minisign-digest-thread", "minisign-digest"}, Case{"", ""}}) {
        std::string seen = "unset";
        Result<JoinableThread> thread = spawn_joinable_thread(c.name, [&seen] { seen = current_thread_name(); });
        ASSERT_TRUE(thread.ok()) << thread.error();
        EXPECT_TRUE(thread->joinable());
        thread->join();
        EXPECT_FALSE(thread->joinable());
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

TEST(SpawnJoinableThread, DroppingOrReplacingTheHandleWaitsForTheBody)
{
    Channel<int> gate;
    bool first_done = false;
    bool second_done = false;
    {
        Result<JoinableThread> first = spawn_joinable_thread("first", [&] {
            (void)gate.receive_for(k_real_bound);
            first_done = true;
        });
        ASSERT_TRUE(first.ok());
        gate.close();
        *first = JoinableThread();
        EXPECT_TRUE(first_done);
        Result<JoinableThread> second = spawn_joinable_thread("second", [&] { second_done = true; });
        ASSERT_TRUE(second.ok());
    }
    EXPECT_TRUE(second_done);
}

TEST(SpawnThread, ASystemRefusalIsReportedAndNothingRuns)
{
    // No system maps a stack this size.
    constexpr std::size_t impossible_stack = std::size_t{1} << 62;
    bool ran = false;
    Result<JoinableThread> joinable = spawn_joinable_thread(
        "too-big", [&ran] { ran = true; }, impossible_stack);
    ASSERT_FALSE(joinable.ok());
    EXPECT_EQ(joinable.error(), "failed to spawn thread");
    Status detached = spawn_detached_thread(
        "too-big", [&ran] { ran = true; }, impossible_stack);
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), "failed to spawn thread");
    EXPECT_FALSE(ran);
}

TEST(SpawnThreadOrDie, RunsTheBodyUnderItsName)
{
    auto [tx, rx] = make_one_shot<std::string>();
    auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
    spawn_thread_or_die("instance-requests", [shared_tx] { shared_tx->send(current_thread_name()); });
    std::optional<std::string> seen = rx.receive_for(k_real_bound);
    ASSERT_TRUE(seen.has_value()) << "the thread never ran";
    EXPECT_EQ(*seen, "instance-reques");
}

} // namespace
} // namespace tovan

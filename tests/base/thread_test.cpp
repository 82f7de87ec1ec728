#include "base/thread.h"
#include "base/channel.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr auto k_real_bound = 10s;

std::string current_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SpawnDetachedThread, RunsTheBodyUnderItsNameAndStack) {
    constexpr std::size_t stack = 8u << 20;
    auto [tx, rx] = make_one_shot<std::pair<std::string, std::size_t>>();
    auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
    Status started = spawn_detached_thread("tovan-config-builder", [shared_tx] {
        pthread_attr_t attributes;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        shared_tx->send({current_thread_name(), size});
    }, stack);
    ASSERT_TRUE(started.ok()) << started.error();
    auto seen = rx.receive_for(k_real_bound);
    ASSERT_TRUE(seen.has_value()) << "the thread never ran";
    EXPECT_EQ(seen->first, "tovan-config-bu");
    EXPECT_GE(seen->second, stack);
}

} // namespace
} // namespace tovan

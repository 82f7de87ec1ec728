#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace tovan {

namespace {

constexpr const char* k_spawn_failed = "failed to spawn thread";
constexpr std::size_t k_max_thread_name = 15;

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* run_thread_start(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    pthread_setname_np(pthread_self(), start->name.substr(0, k_max_thread_name).c_str());
    start->body();
    return nullptr;
}

} // namespace

Status spawn_detached_thread(const std::string& name, std::function<void()> body,
                             std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail(k_spawn_failed);
    bool configured = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    if (configured && stack_bytes != 0) {
        configured = pthread_attr_setstacksize(&attributes,
                                               std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN)) == 0;
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    pthread_t thread;
    bool started = configured &&
                   pthread_create(&thread, &attributes, run_thread_start, start.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return fail(k_spawn_failed);
    start.release();  // owned by the new thread now
    return {};
}

} // namespace tovan

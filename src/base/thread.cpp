/*
 * Starts pthreads with a name, a detach state and an optional stack size. start_named_thread is
 * the one path; the joinable, detached and must-succeed variants wrap it. The name and body travel
 * in a heap block that the new thread owns once pthread_create succeeds. JoinableThread holds the
 * handle and a flag that is cleared once it is joined or moved from.
 */
#include "base/thread.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "base/fatal.h"

namespace tovan {

namespace {

constexpr const char* k_spawn_failed = "failed to spawn thread";
constexpr std::size_t k_max_thread_name = 15;

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* run_thread_start(void* raw)
{
    // Takes ownership of the block start_named_thread handed over; the block is freed when the
    // body returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // The name is cut to k_max_thread_name bytes before it is set.
    pthread_setname_np(pthread_self(), start->name.substr(0, k_max_thread_name).c_str());
    start->body();
    return nullptr;
}

// Every thread of the program starts here.
Result<pthread_t> start_named_thread(const std::string& name, std::function<void()> body, std::size_t stack_bytes,
                                     bool detached)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail(k_spawn_failed);
    bool configured =
        pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) == 0;
    if (configured && stack_bytes != 0) {
        // A requested size below PTHREAD_STACK_MIN is raised to it.
        configured = pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN)) == 0;
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    pthread_t thread;
    // pthread_create is not attempted when setting up the attributes failed.
    bool started = configured && pthread_create(&thread, &attributes, run_thread_start, start.get()) == 0;
    pthread_attr_destroy(&attributes);
    // On failure start still owns the block, so it is freed on return.
    if (!started) return fail(k_spawn_failed);
    start.release(); // owned by the new thread now
    return thread;
}

} // namespace

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : m_thread(other.m_thread), m_joinable(std::exchange(other.m_joinable, false))
{}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept
{
    if (this != &other) {
        // The thread this object held is joined before it takes over other's handle.
        join();
        m_thread = other.m_thread;
        m_joinable = std::exchange(other.m_joinable, false);
    }
    return *this;
}

JoinableThread::~JoinableThread() { join(); }

void JoinableThread::join()
{
    if (!m_joinable) return;
    // Cleared first, so a second join, or the destructor after a join, does nothing.
    m_joinable = false;
    pthread_join(m_thread, nullptr);
}

Result<JoinableThread> spawn_joinable_thread(const std::string& name, std::function<void()> body,
                                             std::size_t stack_bytes)
{
    Result<pthread_t> started = start_named_thread(name, std::move(body), stack_bytes, false);
    if (!started) return fail(started.error());
    return JoinableThread(*started);
}

Status spawn_detached_thread(const std::string& name, std::function<void()> body, std::size_t stack_bytes)
{
    Result<pthread_t> started = start_named_thread(name, std::move(body), stack_bytes, true);
    if (!started) return fail(started.error());
    return {};
}

void spawn_thread_or_die(const std::string& name, std::function<void()> body)
{
    if (Status started = spawn_detached_thread(name, std::move(body)); !started) fatal_error(started.error());
}

} // namespace tovan

#pragma once

// How the program starts its threads. Every thread is started here, named for debuggers (the
// system keeps the first 15 characters of the name), and a thread the system refuses is reported
// as "failed to spawn thread": to the caller as an error, or, for the threads the shell cannot go
// on without, by ending the process through `fatal_error`. `stack_bytes` of 0 keeps the system's
// default stack size. A thread's body must not throw.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace tovan {

// A started thread that its owner waits for. Move-only; destroying or assigning over one that
// was not joined joins it first.
class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&& other) noexcept;
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    ~JoinableThread();

    bool joinable() const { return m_joinable; }
    // Waits for the thread's body to return. Not from the thread itself.
    void join();

private:
    friend Result<JoinableThread> spawn_joinable_thread(const std::string&, std::function<void()>, std::size_t);
    explicit JoinableThread(pthread_t thread) : m_thread(thread), m_joinable(true) {}

    pthread_t m_thread{};
    bool m_joinable = false;
};

Result<JoinableThread> spawn_joinable_thread(const std::string& name, std::function<void()> body,
                                             std::size_t stack_bytes = 0);

// The thread runs on its own; nothing waits for it.
Status spawn_detached_thread(const std::string& name, std::function<void()> body, std::size_t stack_bytes = 0);

// A detached thread the shell cannot go on without: when the system refuses it, the process ends
// with "failed to spawn thread".
void spawn_thread_or_die(const std::string& name, std::function<void()> body);

// How a feature starts its plain detached threads. The program's is `spawn_thread_or_die`; tests
// pass their own to track or run the bodies.
using ThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;

} // namespace tovan

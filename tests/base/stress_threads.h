#pragma once

// Threads for stress tests. A BoundedThread is joined only within a deadline. A thread that has not ended
// by then can neither be joined (the test would hang) nor left behind (it uses the test's
// objects), so the test fails with the message and the run stops there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovan::testing {

class BoundedThread {
public:
    explicit BoundedThread(std::function<void()> body)
    {
        auto ended = std::make_shared<std::promise<void>>();
        m_ended = ended->get_future();
        m_thread = std::thread([body = std::move(body), ended] {
            body();
            ended->set_value();
        });
    }
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&&) = delete;
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;
    ~BoundedThread() { join_within(std::chrono::seconds(30), "a stress thread"); }

    bool ended() const
    {
        return !m_thread.joinable() || m_ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Joins the thread once it has ended, waiting at most `limit`.
    void join_within(std::chrono::milliseconds limit, const std::string& what)
    {
        if (!m_thread.joinable()) return;
        if (m_ended.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
            std::cerr << what << " did not end within " << limit.count() << " ms; stopping the run" << std::endl;
            std::abort();
        }
        m_thread.join();
    }

private:
    std::thread m_thread;
    std::future<void> m_ended;
};

// Runs each round over and over on its own thread until stopped; `pause_ms` bounds a random
// pause after each round. Each thread has its own seeded random source.
class Stressors {
public:
    explicit Stressors(std::chrono::milliseconds bound = std::chrono::seconds(20)) : m_bound(bound) {}
    ~Stressors() { stop(); }
    void add(std::function<void(std::minstd_rand&)> round, int pause_ms)
    {
        unsigned seed = 7919u * static_cast<unsigned>(m_threads.size() + 1);
        m_threads.emplace_back([this, round = std::move(round), pause_ms, seed] {
            std::minstd_rand random(seed);
            while (!m_stop.load()) {
                round(random);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % (pause_ms * 1000 + 1)));
            }
        });
    }
    void run_then_stop(std::chrono::milliseconds time)
    {
        std::this_thread::sleep_for(time);
        stop();
    }
    void stop()
    {
        m_stop = true;
        for (BoundedThread& thread : m_threads) thread.join_within(m_bound, "a stressing thread");
        m_threads.clear();
    }

private:
    std::chrono::milliseconds m_bound;
    std::atomic<bool> m_stop{false};
    std::vector<BoundedThread> m_threads;
};

} // namespace tovan::testing

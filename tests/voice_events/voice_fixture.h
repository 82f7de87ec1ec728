#pragma once

// What the voice tests share: a Voice on a manual clock whose threads the test joins, the fake
// voice services, and the events it emitted, in order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/fake/fake_platform.h"
#include "voice_events/voice.h"

namespace tovan::voice_testing {

inline constexpr std::chrono::seconds real_limit{10};

// Every event, as JSON text, in the order it was emitted. Any thread.
class EventLog {
public:
    VoiceEventSink sink()
    {
        return std::make_shared<const std::function<void(VoiceEvent)>>([this](VoiceEvent event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(voice_event_json(event));
            m_changed.notify_all();
        });
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Waits (real time, bounded) until at least `count` events were emitted; answers them.
    std::vector<std::string> wait_for(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, real_limit, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// Joins the voice threads when the test ends (after the Voice closed their channels).
class Threads {
public:
    ~Threads() { join(); }
    VoiceThreadStarter starter()
    {
        return [this](const std::string&, std::function<void()> body) {
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back(std::move(body));
        };
    }
    void join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads) thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

class VoiceTest : public ::testing::Test {
protected:
    VoiceTest()
    {
        voice = std::make_shared<Voice>(VoiceRuntime{&clock, threads.starter()});
        voice->set_event_sink(log.sink());
        services = std::make_shared<PlatformServices>(platform.services());
    }
    ~VoiceTest() override
    {
        voice.reset();
        threads.join();
    }

    // Waits until the voice thread under test is blocked on the clock (a running dictation or
    // answer between two looks), so that an advance is seen by it.
    bool settled()
    {
        return clock.wait_for_sleepers(1, std::chrono::duration_cast<std::chrono::milliseconds>(real_limit));
    }

    ManualClock clock;
    Threads threads;
    EventLog log;
    FakePlatform platform;
    std::shared_ptr<PlatformServices> services;
    std::shared_ptr<Voice> voice;
};

} // namespace tovan::voice_testing

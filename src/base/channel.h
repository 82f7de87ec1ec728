#pragma once

// Channels between threads.
//
// Channel<T> is an unbounded multi-producer queue. A Channel object is a shared handle: copies
// refer to the same queue, and every member may be called from any thread. Values are received
// in the order they were sent. Once closed, sends are refused and receivers drain what is left.
//
// OneShot<T> carries at most one value from a sender to a receiver. The sender never blocks and
// never fails: a value sent after the receiver gave up or went away is dropped silently. A
// sender destroyed without sending wakes the receiver with no value.
//
// Waits that take a deadline are bounded by it. The overloads taking a Clock measure the
// deadline on that clock, so tests can expire them with a ManualClock; the others measure it on
// the system clock. `receive` alone waits without a bound.

#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovan {

template <class T>
class Channel {
public:
    Channel() : m_state(std::make_shared<State>()) {}

    // Answers false, dropping the value, once the channel is closed.
    bool send(T value)
    {
        {
            std::lock_guard guard(m_state->mutex);
            if (m_state->closed) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->cv.notify_one();
        return true;
    }

    // Blocks until a value arrives, without a deadline; no value once the channel is closed and
    // empty. Use it only where some sender is certain to send or close the channel.
    std::optional<T> receive()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return has_value_or_closed(); });
        return take(lock);
    }

    // No value when the deadline passes first or the channel is closed and empty.
    std::optional<T> receive_until(Instant deadline) { return receive_until(system_clock(), deadline); }

    std::optional<T> receive_until(Clock& clock, Instant deadline)
    {
        std::unique_lock lock(m_state->mutex);
        clock.wait_until(lock, m_state->cv, deadline, [&] { return has_value_or_closed(); });
        return take(lock);
    }

    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout)
    {
        return receive_for(system_clock(), timeout);
    }

    template <class Rep, class Period>
    std::optional<T> receive_for(Clock& clock, std::chrono::duration<Rep, Period> timeout)
    {
        return receive_until(clock, clock.now() + std::chrono::duration_cast<Duration>(timeout));
    }

    // Never blocks.
    std::optional<T> try_receive()
    {
        std::unique_lock lock(m_state->mutex);
        return take(lock);
    }

    // Refuses further sends and wakes every receiver; values already queued stay receivable.
    void close()
    {
        {
            std::lock_guard guard(m_state->mutex);
            m_state->closed = true;
        }
        m_state->cv.notify_all();
    }

    bool closed() const
    {
        std::lock_guard guard(m_state->mutex);
        return m_state->closed;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> queue;
        bool closed = false;
    };

    bool has_value_or_closed() const { return !m_state->queue.empty() || m_state->closed; }

    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        if (m_state->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return value;
    }

    std::shared_ptr<State> m_state;
};

namespace one_shot_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_done = false; // a value was sent or the sender is gone

    void finish(std::optional<T> sent)
    {
        {
            std::lock_guard guard(mutex);
            if (sender_done) return;
            sender_done = true;
            value = std::move(sent);
        }
        cv.notify_all();
    }
};

} // namespace one_shot_detail

// The sending side. Move-only; may be moved to and used from any thread. Wrap it in a
// shared_ptr where a copyable callback must carry it.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state) : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            abandon();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { abandon(); }

    // Never blocks and never fails. Only the first value counts; later ones are dropped, and so
    // is a value the receiver no longer waits for.
    void send(T value)
    {
        if (m_state) m_state->finish(std::optional<T>(std::move(value)));
    }

private:
    void abandon()
    {
        if (m_state) m_state->finish(std::nullopt);
    }

    std::shared_ptr<one_shot_detail::State<T>> m_state;
};

// The receiving side. Move-only; used by one thread at a time. The value can be taken once;
// every later receive answers no value at once.
template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state) : m_state(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;

    // Waits without a deadline; use only where the sender is certain to send or go away.
    std::optional<T> receive()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return m_state->sender_done; });
        return take();
    }

    std::optional<T> receive_until(Instant deadline) { return receive_until(system_clock(), deadline); }

    std::optional<T> receive_until(Clock& clock, Instant deadline)
    {
        std::unique_lock lock(m_state->mutex);
        clock.wait_until(lock, m_state->cv, deadline, [&] { return m_state->sender_done; });
        return take();
    }

    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout)
    {
        return receive_for(system_clock(), timeout);
    }

    template <class Rep, class Period>
    std::optional<T> receive_for(Clock& clock, std::chrono::duration<Rep, Period> timeout)
    {
        return receive_until(clock, clock.now() + std::chrono::duration_cast<Duration>(timeout));
    }

    std::optional<T> try_receive()
    {
        std::lock_guard guard(m_state->mutex);
        return take();
    }

private:
    // Called with the state's mutex held.
    std::optional<T> take() { return std::exchange(m_state->value, std::nullopt); }

    std::shared_ptr<one_shot_detail::State<T>> m_state;
};

template <class T>
struct OneShot {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

// Usage: `auto [tx, rx] = make_one_shot<T>();`
template <class T>
OneShot<T> make_one_shot()
{
    auto state = std::make_shared<one_shot_detail::State<T>>();
    return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace tovan

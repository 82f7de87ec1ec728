#pragma once

// A slot that is written at most once and then read without locks from any thread. The first
// `set` wins; its value is published with release ordering and read with acquire ordering, so a
// reader that sees the value also sees everything its writer did before setting it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace tovan {

template <class T>
class SetOnce {
public:
    // Constant-initialised, so a process-wide slot is usable before any other static runs.
    constexpr SetOnce() noexcept {}
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;
    ~SetOnce()
    {
        if (m_state.load(std::memory_order_acquire) == k_ready) std::destroy_at(slot());
    }

    // Answers true when this call stored the value; false when a value was set (or is being set
    // by another thread) already, in which case `value` is dropped.
    bool set(T value)
    {
        std::uint8_t expected = k_empty;
        if (!m_state.compare_exchange_strong(expected, k_writing, std::memory_order_acq_rel)) {
            return false;
        }
        ::new (static_cast<void*>(m_storage)) T(std::move(value));
        m_state.store(k_ready, std::memory_order_release);
        return true;
    }

    // Null while no value is set; the pointer stays valid for the life of the slot.
    const T* get() const { return m_state.load(std::memory_order_acquire) == k_ready ? slot() : nullptr; }

    T get_or(T fallback) const
    {
        const T* value = get();
        return value != nullptr ? *value : std::move(fallback);
    }

private:
    static constexpr std::uint8_t k_empty = 0;
    static constexpr std::uint8_t k_writing = 1;
    static constexpr std::uint8_t k_ready = 2;

    T* slot() { return std::launder(reinterpret_cast<T*>(m_storage)); }
    const T* slot() const { return std::launder(reinterpret_cast<const T*>(m_storage)); }

    std::atomic<std::uint8_t> m_state{k_empty};
    alignas(T) unsigned char m_storage[sizeof(T)];
};

} // namespace tovan

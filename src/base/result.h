#pragma once

// Expected failures are values: a Result holds either a value or a sentence that says what
// went wrong. Functions return early with `return fail("...")`.
//
// A facility whose callers must tell failures apart may use its own error type instead
// (`Result<T, UpdaterError>`); `error()` then answers that error whole.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovan {

// The failure side of a Result: one sentence meant for a log line or a page.
struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

namespace result_detail {

// What `error()` answers: the sentence for the default error type, the error itself otherwise.
template <typename E>
const E& error_view(const E& error)
{
    return error;
}
inline const std::string& error_view(const Error& error) { return error.message; }

} // namespace result_detail

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(m_state) : std::move(fallback); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const auto& error() const
    {
        assert(!ok());
        return result_detail::error_view(std::get<1>(m_state));
    }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const auto& error() const
    {
        assert(!ok());
        return result_detail::error_view(*m_error);
    }

private:
    std::optional<E> m_error;
};

using Status = Result<void>;

} // namespace tovan

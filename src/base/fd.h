#pragma once

// Owning file descriptors. Every descriptor this library opens is close-on-exec, so that a
// child started later never inherits one by accident (an inherited write end of a child's
// standard-input pipe would keep that child from ever seeing the end of its input).

#include "base/result.h"

#include <string>

namespace tovan {

// The system's text for an error number, as "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Owns one file descriptor and closes it on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    // Takes ownership of `fd` (-1 for none).
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd();

    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int get() const { return m_fd; }

    // Gives up ownership without closing.
    int release();
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);

    // A second close-on-exec descriptor for the same open file description (same position).
    Result<Fd> duplicate() const;

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// A pipe whose two ends are both close-on-exec.
Result<Pipe> make_pipe();

} // namespace tovan

#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovan {

std::string os_error_text(int error_number)
{
    // strerror_r in its GNU form may return a static text instead of filling the buffer.
    char buffer[256];
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Fd::~Fd() { reset(); }

Fd::Fd(Fd&& other) noexcept : m_fd(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() { return std::exchange(m_fd, -1); }

void Fd::reset(int fd)
{
    // close is not repeated on EINTR: on Linux the descriptor is gone either way, and a
    // second close could hit a descriptor another thread has just opened.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

Result<Fd> Fd::duplicate() const
{
    int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail("could not duplicate a file descriptor: " + os_error_text(errno));
    return Fd(copy);
}

Result<Pipe> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("could not make a pipe: " + os_error_text(errno));
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

} // namespace tovan

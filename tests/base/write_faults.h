#pragma once

// Ways to make the program's own file writes fail or meet another umask, for the tests of what
// each writer leaves behind.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace tovan {

// While it lives, a write that would make a regular file larger than `limit` bytes fails with
// EFBIG ("File too large"), in every thread of the process, as a full disk makes it fail; files
// can still be created, renamed and removed. SIGXFSZ is ignored meanwhile, so that the write
// answers the error instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit = 0)
    {
        m_previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &m_previous) != 0) ADD_FAILURE() << "could not read the file size limit";
        rlimit lowered = m_previous;
        lowered.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) ADD_FAILURE() << "could not lower the file size limit";
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    void (*m_previous_handler)(int) = SIG_DFL;
};

// Sets the process's umask while it lives.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

// The permission bits of what stands at the path (links not followed); -1 when nothing does.
inline int mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// Catches what is written on standard error while it lives, through a pipe rather than a file, so
// that it works while a FileSizeLimit holds. Only for short texts: the pipe is read at the end.
class StderrPipe {
public:
    StderrPipe()
    {
        if (::pipe2(m_ends, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "could not make a pipe";
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_ends[1], STDERR_FILENO);
    }
    ~StderrPipe()
    {
        restore();
        if (m_ends[0] >= 0) ::close(m_ends[0]);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Puts standard error back and answers what was written meanwhile.
    std::string text()
    {
        restore();
        std::string said;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_ends[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(got));
        return said;
    }

private:
    void restore()
    {
        if (m_saved < 0) return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_ends[1]);
        m_saved = -1;
    }

    int m_ends[2] = {-1, -1};
    int m_saved = -1;
};

// Whether the process's group is a group of the user's own (named like the user, with no other
// members listed), as on systems whose users get the umask 002.
inline bool primary_group_is_private()
{
    const passwd* user = ::getpwuid(::geteuid());
    const group* own = ::getgrgid(::getegid());
    return user != nullptr && own != nullptr && std::string(user->pw_name) == own->gr_name &&
           (own->gr_mem == nullptr || own->gr_mem[0] == nullptr);
}

} // namespace tovan

#include "main/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/thread.h"

namespace tovan {

namespace {

// The handler may only make async-signal-safe calls, so it hands the signal to a thread through
// a pipe.
int g_signal_pipe_write = -1;

void on_termination_signal(int)
{
    int saved = errno;
    char byte = 1;
    (void)::write(g_signal_pipe_write, &byte, 1);
    errno = saved;
}

// The read end of the pipe, or -1 when the pipe cannot be made.
int install_handlers()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // The reader blocks; only the handler's writes must never wait.
    ::fcntl(ends[0], F_SETFL, 0);
    g_signal_pipe_write = ends[1];
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    return ends[0];
}

} // namespace

void exit_on_termination_signals(const AppHandle& app, std::function<void(const AppHandle&)> before_forced_exit)
{
    static std::once_flag installed;
    static int read_end = -1;
    std::call_once(installed, [] { read_end = install_handlers(); });
    if (read_end < 0) return;
    auto body = [app, fd = read_end, before_forced_exit = std::move(before_forced_exit)] {
        auto next_signal = [fd] {
            char byte;
            ssize_t got;
            do {
                got = ::read(fd, &byte, 1);
            } while (got < 0 && errno == EINTR);
            return got == 1;
        };
        if (!next_signal()) return;
        app.exit(0);
        if (!next_signal()) return;
        if (before_forced_exit) before_forced_exit(app);
        ::_exit(0);
    };
    spawn_thread_or_die("signals", std::move(body));
}

} // namespace tovan

/*
 * Starts child programs with posix_spawnp and follows them until they are reaped. Spawning checks
 * the options first, makes the pipes it was asked for, and places the child's standard streams
 * from a pipe, a given file or the null device. It then builds argv and envp and hands the
 * parent's pipe ends to a Process. A Process owns the pid, an optional pidfd, those ends and the
 * exit status, which is cached once reaped. ProcessHandle wraps a copied pidfd, so it can signal
 * or watch the child without reaping it. run_captured chains these steps under one deadline and
 * kills a child that overruns it.
 */
#include "base/process.h"

#include "base/spawn_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace tovan {

// A change with a value replaces every entry of that name in the child's environment.
EnvironmentChange EnvironmentChange::set(std::string name, std::string value)
{
    return EnvironmentChange{std::move(name), std::move(value)};
}

// The empty value makes child_environment drop every entry of this name and add nothing in its
// place.
EnvironmentChange EnvironmentChange::remove(std::string name)
{
    return EnvironmentChange{std::move(name), std::nullopt};
}

// ExitStatus ---------------------------------------------------------------------------------

bool ExitStatus::success() const { return code() == 0; }

// Empty when the child was ended by a signal, so success() compares an empty optional with 0 and a
// signalled child never counts as success.
std::optional<int> ExitStatus::code() const
{
    if (!WIFEXITED(m_wait_status)) return std::nullopt;
    return WEXITSTATUS(m_wait_status);
}

std::optional<int> ExitStatus::signal() const
{
    if (!WIFSIGNALED(m_wait_status)) return std::nullopt;
    return WTERMSIG(m_wait_status);
}

// WCOREDUMP is only meaningful for a signalled child, hence the WIFSIGNALED test before it.
bool ExitStatus::core_dumped() const { return WIFSIGNALED(m_wait_status) && WCOREDUMP(m_wait_status); }

// An exit with code 3 reads "exit status: 3". A child killed by SIGKILL reads "signal: " plus the
// number, then " (SIGKILL)".
std::string ExitStatus::to_string() const
{
    if (auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
    if (auto number = signal()) {
        std::string text = "signal: " + std::to_string(*number);
        if (auto name = signal_name(*number)) text += " (" + std::string(*name) + ")";
        if (core_dumped()) text += " (core dumped)";
        return text;
    }
    // Only waitpid with WUNTRACED or WCONTINUED reports anything else, and this file uses neither.
    return "unrecognised wait status: " + std::to_string(m_wait_status);
}

// A linear search over the standard signals. Real-time or unknown numbers give an empty answer,
// and to_string then shows the number alone. The array's size must equal the entry count, or
// zero-filled entries with empty names would match signal 0.
std::optional<std::string_view> signal_name(int signal)
{
    struct Named {
        int number;
        std::string_view name;
    };
    static constexpr std::array<Named, 31> names{{
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
        {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
        {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    }};
    auto found = std::find_if(names.begin(), names.end(), [&](const Named& entry) { return entry.number == signal; });
    if (found == names.end()) return std::nullopt;
    return found->name;
}

// Spawning -----------------------------------------------------------------------------------

namespace {

// Every string here becomes a C string for exec, where an embedded NUL would silently cut it
// short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Runs before any descriptor is made, so a rejected option leaves nothing open. Names may not
// contain '=', because entry_name splits each entry at its first '='.
Status check_options(const ProcessOptions& options)
{
    if (options.program.empty()) return fail("the program to start is empty");
    if (has_nul(options.program)) return fail("the program path holds a NUL byte");
    for (const auto& argument : options.arguments)
        if (has_nul(argument)) return fail("an argument holds a NUL byte");
    for (const auto& change : options.environment) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name))
            return fail("invalid environment variable name \"" + change.name + "\"");
        if (change.value && has_nul(*change.value))
            return fail("the value of environment variable " + change.name + " holds a NUL byte");
    }
    if (options.working_folder && has_nul(options.working_folder->native()))
        return fail("the working folder holds a NUL byte");
    return {};
}

// "PATH=/bin" gives "PATH". An entry without '=' gives the whole text.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Inherited starts from a copy of environ; otherwise the list starts empty. Each change first
// removes every entry of its name, duplicates included, then appends the new one. For example, an
// inherited LANG=C and a change setting LANG=en end with LANG=C gone and LANG=en last. Later
// changes win over earlier ones.
std::vector<std::string> child_environment(EnvironmentBase base, const std::vector<EnvironmentChange>& changes)
{
    std::vector<std::string> entries;
    if (base == EnvironmentBase::Inherited)
        for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    for (const auto& change : changes) {
        std::erase_if(entries, [&](const std::string& entry) { return entry_name(entry) == change.name; });
        if (change.value) entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

// The pointers point into the strings' own buffers, so `texts` must outlive them and stay
// unchanged. The trailing null ends the array as exec requires.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor meant for the child's 0, 1 or 2 must not already be one of those numbers,
// or moving descriptors into place could overwrite it before it is used.
Result<Fd> above_standard_numbers(int fd)
{
    // Takes the lowest free number of at least 3. The copy is close-on-exec, so the child keeps
    // only the descriptor that dup2 places on 0, 1 or 2.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(os_error_text(errno));
    return Fd(copy);
}

enum class PipeDirection { ToChild, FromChild };

// A pipe for one of the child's standard streams. The child's end is moved above the standard
// numbers; the parent's end is what the Process hands out.
struct StreamPipe {
    Fd parent_end;
    Fd child_end;
};

// For ToChild the child reads and the parent writes; for FromChild it is the other way round. Only
// the raised copy is kept as the child's end.
Result<StreamPipe> stream_pipe(PipeDirection direction)
{
    auto made = make_pipe();
    if (!made) return fail(made.error());
    bool to_child = direction == PipeDirection::ToChild;
    auto child_end = above_standard_numbers(to_child ? made->read_end.get() : made->write_end.get());
    if (!child_end) return fail(child_end.error());
    return StreamPipe{std::move(to_child ? made->write_end : made->read_end), std::move(*child_end)};
}

// What the child's standard input, output and error become; null means the null device.
struct ChildStreams {
    const Fd* input = nullptr;
    const Fd* output = nullptr;
    const Fd* error = nullptr;
};

constexpr const char* null_device = "/dev/null";

// Returns the first error number from the file-action calls, or 0 on success. All sources sit
// above 2, so no dup2 overwrites a later source. The null device is opened by absolute path, so
// the chdir added last cannot change which file it opens.
int arrange_descriptors(posix_spawn_file_actions_t& actions, const ChildStreams& streams,
                        const std::optional<std::filesystem::path>& folder)
{
    struct Placement {
        const Fd* source;
        int target;
        int null_flags;
    };
    for (auto [source, target, null_flags] :
         {Placement{streams.input, STDIN_FILENO, O_RDONLY}, Placement{streams.output, STDOUT_FILENO, O_WRONLY},
          Placement{streams.error, STDERR_FILENO, O_WRONLY}}) {
        int error = source ? posix_spawn_file_actions_adddup2(&actions, source->get(), target)
                           : posix_spawn_file_actions_addopen(&actions, target, null_device, null_flags, 0);
        if (error) return error;
    }
    if (folder) return posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    return 0;
}

// Gives an empty Fd when pidfd_open fails. The Process still works then, but wait_until falls back
// to sleeping and handle() refuses.
Fd open_pidfd(pid_t pid)
{
    // Descriptors from pidfd_open are always close-on-exec.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

} // namespace

// Any early failure returns before the spawn, and the pipes made so far close with their Fd
// members.
Result<Process> Process::spawn(const ProcessOptions& options)
{
    if (auto checked = check_options(options); !checked) return fail(checked.error());

    std::optional<StreamPipe> input_pipe;
    if (options.input == StandardInput::Pipe) {
        auto made = stream_pipe(PipeDirection::ToChild);
        if (!made) return fail(made.error());
        input_pipe = std::move(*made);
    }
    std::optional<StreamPipe> output_pipe;
    if (options.standard_output == StandardOutput::Pipe) {
        auto made = stream_pipe(PipeDirection::FromChild);
        if (!made) return fail(made.error());
        output_pipe = std::move(*made);
    }
    // A file above the standard numbers is placed as it is; only one on 0, 1 or 2 is copied out
    // of their way, so that a shell short of descriptors still starts its child with its output.
    Fd moved_output;
    const Fd* error_file = options.output;
    if (options.output && options.output->get() <= STDERR_FILENO) {
        auto moved = above_standard_numbers(options.output->get());
        if (!moved) return fail(moved.error());
        moved_output = std::move(*moved);
        error_file = &moved_output;
    }
    // Without an output pipe, stdout shares stderr's file. When options.output is also null, both
    // streams go to the null device.
    ChildStreams streams;
    streams.input = input_pipe ? &input_pipe->child_end : nullptr;
    streams.error = error_file;
    streams.output = output_pipe ? &output_pipe->child_end : streams.error;

    SpawnSetup setup;
    if (int error = reset_signals(setup.attributes)) return fail(os_error_text(error));
    if (int error = arrange_descriptors(setup.actions, streams, options.working_folder))
        return fail(os_error_text(error));

    // The program path doubles as argv[0], followed by the given arguments.
    std::vector<std::string> argument_texts{options.program};
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment_texts = child_environment(options.environment_base, options.environment);
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<char*> envp = pointers_to(environment_texts);

    // posix_spawnp returns its error number instead of setting errno, so that number is turned
    // into text.
    pid_t pid = -1;
    if (int error =
            ::posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()))
        return fail(os_error_text(error));

    // The child's ends close when this function returns, so the parent's read end sees the end
    // of the output once the child is done with it.
    std::optional<Fd> stdin_end;
    if (input_pipe) stdin_end = std::move(input_pipe->parent_end);
    std::optional<Fd> stdout_end;
    if (output_pipe) stdout_end = std::move(output_pipe->parent_end);
    return Process(pid, open_pidfd(pid), std::move(stdin_end), std::move(stdout_end));
}

// Process ------------------------------------------------------------------------------------

Process::Process(pid_t pid, Fd pidfd, std::optional<Fd> stdin_pipe, std::optional<Fd> stdout_pipe)
    : m_pid(pid), m_pidfd(std::move(pidfd)), m_stdin(std::move(stdin_pipe)), m_stdout(std::move(stdout_pipe))
{}

// The source is left with pid -1 and no status, so its destructor neither reaps nor closes
// anything.
Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::exchange(other.m_stdin, std::nullopt)), m_stdout(std::exchange(other.m_stdout, std::nullopt)),
      m_status(std::exchange(other.m_status, std::nullopt))
{}

// Closes this object's pipes and tries a non-blocking reap of its own child before taking over the
// other's state.
Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        m_stdin.reset();
        m_stdout.reset();
        reap_if_exited();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::exchange(other.m_stdin, std::nullopt);
        m_stdout = std::exchange(other.m_stdout, std::nullopt);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

// Closing the pipes first lets a child reading its input see the end. The reap only succeeds if
// the child has already exited; a running child is neither waited for nor killed.
Process::~Process()
{
    m_stdin.reset();
    m_stdout.reset();
    reap_if_exited();
}

void Process::reap_if_exited()
{
    if (m_pid > 0 && !m_status) (void)try_wait();
}

std::optional<Fd> Process::take_stdin() { return std::exchange(m_stdin, std::nullopt); }

std::optional<Fd> Process::take_stdout() { return std::exchange(m_stdout, std::nullopt); }

// Once reaped, the pid may be reused, so the status is cached and later calls return it without
// another waitpid. A zero answer means the child is still running, reported as an empty optional.
// Dropping the pidfd makes handle() refuse from then on.
Result<std::optional<ExitStatus>> Process::try_wait()
{
    if (m_status) return m_status;
    if (m_pid <= 0) return fail("there is no child process");
    int wait_status = 0;
    pid_t answer;
    do {
        answer = ::waitpid(m_pid, &wait_status, WNOHANG);
    } while (answer < 0 && errno == EINTR);
    if (answer < 0) return fail("could not ask whether the child exited: " + os_error_text(errno));
    if (answer == 0) return std::optional<ExitStatus>{};
    m_status = ExitStatus::from_wait_status(wait_status);
    m_pidfd.reset();
    return m_status;
}

// Blocks until the child exits and retries after interrupted waits.
Result<ExitStatus> Process::wait()
{
    if (m_status) return *m_status;
    if (m_pid <= 0) return fail("there is no child process");
    int wait_status = 0;
    pid_t answer;
    do {
        answer = ::waitpid(m_pid, &wait_status, 0);
    } while (answer < 0 && errno == EINTR);
    if (answer < 0) return fail("could not wait for the child: " + os_error_text(errno));
    m_status = ExitStatus::from_wait_status(wait_status);
    m_pidfd.reset();
    return *m_status;
}

// Asks before checking the clock, so a deadline already past still returns an exit that has
// happened. A readable pidfd means the child exited, and the loop returns to try_wait to reap it.
// If poll fails for another reason, the pidfd is dropped for good. Example without a pidfd: a
// deadline 25 ms away gives sleeps of 10, 10 and 5 ms and then an empty answer. Rounding up keeps
// 0.3 ms remaining as 1 ms.
Result<std::optional<ExitStatus>> Process::wait_until(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    // Without a pidfd to sleep on, the child is asked again at this interval.
    constexpr milliseconds fallback_interval{10};
    for (;;) {
        auto status = try_wait();
        if (!status || status->has_value()) return status;
        auto remaining = ceil<milliseconds>(deadline - steady_clock::now());
        if (remaining <= milliseconds::zero()) return std::optional<ExitStatus>{};
        if (m_pidfd) {
            pollfd watched{m_pidfd.get(), POLLIN, 0};
            int timeout = static_cast<int>(std::min<long long>(remaining.count(), INT_MAX));
            if (::poll(&watched, 1, timeout) >= 0 || errno == EINTR) continue;
            m_pidfd.reset();
        }
        std::this_thread::sleep_for(std::min(remaining, fallback_interval));
    }
}

// The copy lives on its own, so the handle stays valid after this Process moves or is destroyed.
Result<ProcessHandle> Process::handle() const
{
    if (m_status) return fail("the child has already exited and been reaped");
    if (!m_pidfd) return fail("there is no pidfd for the child");
    int copy = ::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(os_error_text(errno));
    return ProcessHandle(Fd(copy));
}

// Signals through the pidfd, which refers to this child alone even if its pid is later reused.
Status ProcessHandle::kill(int signal) const
{
    if (::syscall(SYS_pidfd_send_signal, m_pidfd.get(), signal, nullptr, 0) != 0)
        return fail("could not signal the child: " + os_error_text(errno));
    return {};
}

// A default time_point is the clock's epoch, long past, so the timeout clamps to zero and poll
// only checks.
bool ProcessHandle::has_exited() const { return wait_exited_until(std::chrono::steady_clock::time_point{}); }

// A readable pidfd means the child exited; nothing is reaped here. An interrupted poll retries
// with a recomputed timeout, and any other failure answers false.
bool ProcessHandle::wait_exited_until(std::chrono::steady_clock::time_point deadline) const
{
    using namespace std::chrono;
    for (;;) {
        auto remaining = std::max(ceil<milliseconds>(deadline - steady_clock::now()), milliseconds::zero());
        pollfd watched{m_pidfd.get(), POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(remaining.count(), INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Refused once reaped, because the pid might then name an unrelated process.
Status Process::kill(int signal)
{
    if (m_status) return fail("the child has already exited and been reaped");
    if (m_pid <= 0) return fail("there is no child process");
    if (::kill(m_pid, signal) != 0) return fail("could not signal the child: " + os_error_text(errno));
    return {};
}

// Captured runs ------------------------------------------------------------------------------

namespace {

// Finished also covers a failing poll or read, so a broken pipe ends the read quietly.
enum class ReadEnd { Finished, Deadline, OverCap };

// Reads the pipe to its end, the deadline, or the first byte beyond the cap.
ReadEnd read_to_end(const Fd& input, std::chrono::steady_clock::time_point deadline, std::size_t cap,
                    std::string& output)
{
    using namespace std::chrono;
    char buffer[4096];
    for (;;) {
        auto remaining = ceil<milliseconds>(deadline - steady_clock::now());
        if (remaining <= milliseconds::zero()) return ReadEnd::Deadline;
        pollfd watched{input.get(), POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(remaining.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        if (ready < 0) break;
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (output.size() + static_cast<std::size_t>(count) > cap) return ReadEnd::OverCap;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    return ReadEnd::Finished;
}

std::string seconds_text(std::chrono::milliseconds limit)
{
    auto tenths = (limit.count() + 99) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + (tenths == 10 ? " second" : " seconds");
}

} // namespace

// One deadline covers both reading and waiting. Stdout is forced into a pipe, so take_stdout
// always has an end to give.
Result<CapturedRun> run_captured(ProcessOptions options, std::chrono::milliseconds time_limit, std::size_t output_cap)
{
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    options.standard_output = StandardOutput::Pipe;
    Result<Process> process = Process::spawn(options);
    if (!process) return fail(process.error());
    std::string output;
    ReadEnd read = read_to_end(*process->take_stdout(), deadline, output_cap, output);

    std::string over_cap = "it printed more than " + std::to_string(output_cap) + " bytes";
    // Past the cap, the child gets only a non-blocking check before it is killed; otherwise it may
    // use what is left of the deadline.
    Result<std::optional<ExitStatus>> ended = read == ReadEnd::OverCap
                                                  ? Result<std::optional<ExitStatus>>(process->try_wait())
                                                  : process->wait_until(deadline);
    if (!ended) return fail(ended.error());
    if (!*ended) {
        // A program that has not finished by now is not going to; it is not left running.
        (void)process->kill(SIGKILL);
        (void)process->wait();
        if (read == ReadEnd::OverCap) return fail(over_cap + ", so it was stopped");
        return fail("it did not end within " + seconds_text(time_limit) + ", so it was stopped");
    }
    // The child exited, but its output stayed open until the deadline, for example held by a
    // process that inherited the pipe.
    if (read == ReadEnd::Deadline) return fail("its output did not end within " + seconds_text(time_limit));
    if (read == ReadEnd::OverCap) return fail(over_cap);
    return CapturedRun{std::move(output), **ended};
}

} // namespace tovan

#pragma once

// Child processes. A Process is started with posix_spawn, so starting one is safe from any
// thread of a multithreaded program. The child gets default signal handling and an empty
// signal mask whatever this process has set, and inherits no descriptor of this process
// apart from its standard input, output and error.

#include "base/fd.h"
#include "base/result.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// One change to the environment the child gets. Changes are applied in order to a copy of
// this process's environment.
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> value; // none removes the variable

    static EnvironmentChange set(std::string name, std::string value);
    static EnvironmentChange remove(std::string name);
};

enum class StandardInput {
    Null, // the null device
    Pipe, // a new pipe; the parent keeps the write end (Process::take_stdin)
};

enum class StandardOutput {
    WithError, // goes where standard error goes: to `ProcessOptions::output` or the null device
    Pipe,      // a new pipe; the parent keeps the read end (Process::take_stdout)
};

// What the environment changes apply to.
enum class EnvironmentBase {
    Inherited, // a copy of this process's environment
    Empty,     // nothing: the child gets only the variables the changes set
};

struct ProcessOptions {
    // A path, or a bare name that is looked up in this process's PATH. A relative path with a
    // slash is taken relative to the working folder.
    std::string program;
    // The arguments after the program name (the program itself is argument 0).
    std::vector<std::string> arguments;
    EnvironmentBase environment_base = EnvironmentBase::Inherited;
    std::vector<EnvironmentChange> environment;
    std::optional<std::filesystem::path> working_folder;
    StandardInput input = StandardInput::Null;
    StandardOutput standard_output = StandardOutput::WithError;
    // Standard error, and standard output unless it goes into a pipe, go to this open file,
    // sharing its open file description and so its position. Null sends them to the null
    // device. Borrowed: it only needs to stay open for the call to spawn. Only a file on one of
    // the standard numbers (0 to 2) needs a spare descriptor to be moved out of the way.
    const Fd* output = nullptr;
};

// How a child ended, from the status that waitpid reports.
class ExitStatus {
public:
    static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }

    // True for a normal exit with code 0.
    bool success() const;
    // The exit code of a normal exit.
    std::optional<int> code() const;
    // The number of the signal that ended the child.
    std::optional<int> signal() const;
    bool core_dumped() const;
    int wait_status() const { return m_wait_status; }

    // "exit status: 1", "signal: 9 (SIGKILL)" or "signal: 6 (SIGABRT) (core dumped)".
    std::string to_string() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    explicit ExitStatus(int wait_status) : m_wait_status(wait_status) {}
    int m_wait_status;
};

// The name of a standard Linux signal ("SIGTERM"); none for real-time and unknown numbers.
std::optional<std::string_view> signal_name(int signal);

// A second handle on a started child, for a thread that does not own the Process: it can signal
// the child and see whether it has ended, but never reaps it. It names the child for good (it is
// a pidfd), so a process id that the system hands out again after the child was reaped cannot
// redirect it. Move-only; safe to use from any thread.
class ProcessHandle {
public:
    // Sends `signal`; fails once the child has been reaped.
    Status kill(int signal) const;
    // Whether the child has ended (also when it has been reaped since).
    bool has_exited() const;
    // Waits until the child has ended or the deadline (of the steady clock) has passed; answers
    // whether it has ended.
    bool wait_exited_until(std::chrono::steady_clock::time_point deadline) const;

private:
    friend class Process;
    explicit ProcessHandle(Fd pidfd) : m_pidfd(std::move(pidfd)) {}
    Fd m_pidfd;
};

// A started child. Move-only; not safe to use from two threads at once (callers that share
// one keep it under their own lock). Destroying a Process closes the pipe ends it still holds
// and reaps the child if it has already exited; a child still running is neither waited for
// nor stopped.
class Process {
public:
    // Starts the child. Reads this process's environment, so no other thread may change the
    // environment meanwhile. The error is the system's error text alone (for example "No such file
    // or directory (os error 2)" for a missing program or working folder), so that callers
    // can put it after their own words.
    static Result<Process> spawn(const ProcessOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return m_pid; }

    // The write end of the standard-input pipe; none when the child was started without a
    // pipe or the end was taken before. Closing it ends the child's input.
    std::optional<Fd> take_stdin();
    bool has_stdin() const { return m_stdin.has_value(); }
    // The read end of the standard-output pipe; none when the child was started without a pipe
    // or the end was taken before. It reaches its end once the child (and every child of its
    // own that shares its output) has exited or closed the stream.
    std::optional<Fd> take_stdout();

    // Whether the child has exited, without waiting. Once reaped, the status is remembered.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits as long as the child runs.
    Result<ExitStatus> wait();
    // Waits at most until `deadline`; none when the child still runs then.
    Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);

    // Sends `signal` to the child. Refused once the child has been reaped, because its
    // process id may already belong to another process.
    Status kill(int signal);

    // A handle for other threads; fails once the child has been reaped, or where the kernel
    // gives no pidfd.
    Result<ProcessHandle> handle() const;

private:
    Process(pid_t pid, Fd pidfd, std::optional<Fd> stdin_pipe, std::optional<Fd> stdout_pipe);
    void reap_if_exited();

    pid_t m_pid = -1;
    Fd m_pidfd; // readable once the child exits; invalid where the kernel has no pidfd
    std::optional<Fd> m_stdin;
    std::optional<Fd> m_stdout;
    std::optional<ExitStatus> m_status;
};

// What a short run of a program printed on its standard output, and how it ended.
struct CapturedRun {
    std::string output;
    ExitStatus status;
};

// Runs a program that is expected to end soon (one that prints its version, say) with its
// standard output in a pipe, and collects that output. The whole run is bounded: a child that has
// not ended by `time_limit` is killed (and reaped), and output beyond `output_cap` bytes fails
// the run at once (a child still running then is killed too). Standard error goes where
// `options.output` says. Fails with a sentence that says which bound was passed, or with the
// system's error text when the program could not start.
Result<CapturedRun> run_captured(ProcessOptions options, std::chrono::milliseconds time_limit, std::size_t output_cap);

} // namespace tovan

/*
 * Starts real children through Process::spawn and run_captured, checking how options reach the
 * child and how each end is reported. The helpers build a `sh -c` command (shell), wait for a
 * child within child_bound (finish), and capture a child's output in a scratch file (output_of).
 * ExitStatus is checked both against real children and against raw wait statuses. Some tests
 * change process-wide state: environment variables are set and left in place, while the descriptor
 * limit and SIGTERM handling are put back.
 */
#include "base/file.h"
#include "base/process.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Every real wait in these tests ends by this bound; a child still running then fails the test.
constexpr auto child_bound = 20s;

// A wait error is recorded and gives nullopt. On a timeout the failure is recorded, then the child
// is killed and reaped so it does not outlive the test, and the empty optional is returned.
std::optional<ExitStatus> finish(Process& process)
{
    auto status = process.wait_until(std::chrono::steady_clock::now() + child_bound);
    if (!status) {
        ADD_FAILURE() << status.error();
        return std::nullopt;
    }
    if (!status->has_value()) {
        ADD_FAILURE() << "the child was still running after " << child_bound.count() << " s";
        (void)process.kill(SIGKILL);
        (void)process.wait();
    }
    return *status;
}

ProcessOptions shell(std::string script, std::vector<std::string> arguments = {})
{
    ProcessOptions options;
    options.program = "sh";
    // The "sh" after the script becomes $0, so extra arguments land in $1, $2 and so on. For
    // example, shell("echo $1", {"x"}) prints x.
    options.arguments = {"-c", std::move(script), "sh"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

// Runs `options` with standard output and error sent to a file and returns what was written.
std::string output_of(ProcessOptions options, const ScratchFolder& folder)
{
    auto path = folder / "output";
    auto file = open_for_writing(path);
    EXPECT_TRUE(file) << file.error();
    if (!file) return {};
    // options keeps only a pointer to the descriptor, so file must stay alive until spawn has run;
    // being a local of this function, it does.
    options.output = &*file;
    auto process = Process::spawn(options);
    EXPECT_TRUE(process) << process.error();
    if (!process) return {};
    auto status = finish(*process);
    // A failed or missing status is reported, but the file is still read so its contents show up
    // in the results.
    EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "no status");
    auto text = read_file(path);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

TEST(ExitStatus, DescribesHowARealChildEnded)
{
    struct Case {
        const char* script;
        const char* text;
        std::optional<int> code;
        std::optional<int> signal;
    } cases[] = {
        {"exit 0", "exit status: 0", 0, std::nullopt},
        {"exit 3", "exit status: 3", 3, std::nullopt},
        {"kill -KILL $$", "signal: 9 (SIGKILL)", std::nullopt, SIGKILL},
        {"kill -TERM $$", "signal: 15 (SIGTERM)", std::nullopt, SIGTERM},
        {"kill -USR2 $$", "signal: 12 (SIGUSR2)", std::nullopt, SIGUSR2},
    };
    // `kill ... $$` signals the shell itself, so the status holds a signal and no code, and
    // success is true only for code 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto process = Process::spawn(shell(c.script));
        ASSERT_TRUE(process) << process.error();
        auto status = finish(*process);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->to_string(), c.text);
        EXPECT_EQ(status->code(), c.code);
        EXPECT_EQ(status->signal(), c.signal);
        EXPECT_EQ(status->success(), c.code == 0);
        EXPECT_FALSE(status->core_dumped());
    }
}

TEST(ExitStatus, NamesCoreDumpsAndLeavesUnnamedSignalsBare)
{
    constexpr int core_flag = 0x80; // the core-dump bit of a Linux wait status
    // A raw wait status for a signal death holds the signal number in its low bits, with the core
    // flag above them.
    EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT | core_flag).to_string(), "signal: 6 (SIGABRT) (core dumped)");
    EXPECT_TRUE(ExitStatus::from_wait_status(SIGSEGV | core_flag).core_dumped());
    // A real-time signal has no name, so only its number is printed.
    EXPECT_EQ(ExitStatus::from_wait_status(SIGRTMIN + 4).to_string(), "signal: " + std::to_string(SIGRTMIN + 4));
}

TEST(ExitStatus, SignalNamesCoverTheStandardSignals)
{
    struct Case {
        int number;
        std::optional<std::string_view> name;
    } cases[] = {
        {SIGHUP, "SIGHUP"},       {SIGABRT, "SIGABRT"}, {SIGSTKFLT, "SIGSTKFLT"}, {SIGIO, "SIGIO"},
        {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},   {0, std::nullopt},        {SIGRTMIN, std::nullopt},
        {SIGRTMAX, std::nullopt}, {-1, std::nullopt},
    };
    // 0, negative numbers and the real-time range give no name.
    for (const auto& c : cases) EXPECT_EQ(signal_name(c.number), c.name) << c.number;
    // Every classic signal from 1 through 31 must have a name starting with SIG.
    for (int number = 1; number < 32; ++number) {
        auto name = signal_name(number);
        ASSERT_TRUE(name) << number;
        EXPECT_TRUE(name->starts_with("SIG")) << number;
    }
}

TEST(Process, PassesArgumentsEnvironmentChangesAndWorkingFolder)
{
    ScratchFolder folder;
    auto work = folder / "work";
    std::filesystem::create_directory(work);
    // These variables are set in the test process so the child inherits them before the changes
    // apply.
    ASSERT_EQ(::setenv("TOVAN_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("TOVAN_TEST_GONE", "still here", 1), 0);
    ASSERT_EQ(::setenv("TOVAN_TEST_REPLACED", "old", 1), 0);

    // `${TOVAN_TEST_GONE-unset}` prints "unset" only when the variable is absent, telling a
    // removed variable from an empty one. `pwd -P` resolves links, matching canonical(work).
    auto options = shell(R"sh(printf '%s|%s|%s|%s|%s|%s' "$1" "$2" "$TOVAN_TEST_KEPT" )sh"
                         R"sh("${TOVAN_TEST_GONE-unset}" "$TOVAN_TEST_REPLACED" "$(pwd -P)")sh",
                         {"two words", "*"});
    // Changes apply in order: one variable is removed, and of the two sets the later one
    // ("second") wins.
    options.environment = {
        EnvironmentChange::remove("TOVAN_TEST_GONE"),
        EnvironmentChange::set("TOVAN_TEST_REPLACED", "first"),
        EnvironmentChange::set("TOVAN_TEST_REPLACED", "second"),
    };
    options.working_folder = work;
    // Arguments reach the child whole and unexpanded: "two words" stays one argument, and "*" is
    // not globbed.
    EXPECT_EQ(output_of(options, folder), "two words|*|kept|unset|second|" + std::filesystem::canonical(work).string());
}

TEST(Process, OutputAndErrorShareOneFilePosition)
{
    ScratchFolder folder;
    // Without a shared position each stream would write over the other from offset 0.
    EXPECT_EQ(output_of(shell("echo one; echo two >&2; echo three; echo four >&2"), folder), "one\ntwo\nthree\nfour\n");
}

// A shell short of descriptors still starts its child with its output file: a file above the
// standard numbers is placed as it is, not copied first.
TEST(Process, OutputFileNeedsNoSpareDescriptor)
{
    ScratchFolder folder;
    auto path = folder / "output";
    auto file = open_for_writing(path);
    ASSERT_TRUE(file) << file.error();
    ProcessOptions options = shell("echo written");
    options.output = &*file;

    // No further descriptor can be made (the child still opens its standard input from the null
    // device, in place of the one it closes first).
    int lowest_free = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
    // F_DUPFD from 0 returns the lowest unused descriptor number; it is closed again at once.
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // A free number of 2 or less means a standard stream of the test is closed, which would upset
    // the count.
    if (lowest_free <= STDERR_FILENO) GTEST_SKIP() << "a standard stream of the test is closed";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // With the soft limit equal to the lowest free number, no new descriptor can be opened. For
    // example, if 7 is free, the limit becomes 7 and 0 through 6 are all in use.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto process = Process::spawn(options);
    // The limit is restored right after spawn and before any assertion, so a failure cannot leave
    // it tight.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(process) << process.error();
    auto status = finish(*process);
    EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "no status");
    EXPECT_EQ(read_file(path).value_or(""), "written\n");
}

TEST(Process, WithoutPipeOrFileTheStandardStreamsAreTheNullDevice)
{
    ProcessOptions options;
    options.program = "sleep";
    // sleep keeps the child alive while /proc is read; it is killed afterwards.
    options.arguments = {"30"};
    auto process = Process::spawn(options);
    ASSERT_TRUE(process) << process.error();
    // With no pipe asked for, there is no input or output end to hand over.
    EXPECT_FALSE(process->has_stdin());
    EXPECT_FALSE(process->take_stdin());
    EXPECT_FALSE(process->take_stdout());
    // spawn returns once the child has run exec, so its descriptors are in place by now.
    auto descriptors = std::filesystem::path("/proc") / std::to_string(process->pid()) / "fd";
    // Each entry under /proc/<pid>/fd is a link to what that descriptor opens.
    for (const char* number : {"0", "1", "2"}) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(descriptors / number, error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(target, "/dev/null") << "descriptor " << number;
    }
    ASSERT_TRUE(process->kill(SIGKILL));
    EXPECT_TRUE(finish(*process));
}

TEST(Process, StandardInputPipeFeedsTheChildUntilClosed)
{
    ScratchFolder folder;
    auto path = folder / "output";
    auto file = open_for_writing(path);
    ASSERT_TRUE(file) << file.error();
    ProcessOptions options;
    options.program = "cat";
    options.input = StandardInput::Pipe;
    options.output = &*file;
    auto process = Process::spawn(options);
    ASSERT_TRUE(process) << process.error();

    // take_stdin hands over the write end once; after that, has_stdin is false.
    std::optional<Fd> input = process->take_stdin();
    ASSERT_TRUE(input && input->valid());
    EXPECT_FALSE(process->has_stdin());
    constexpr std::string_view message = "hello through the pipe\n";
    ASSERT_EQ(::write(input->get(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
    input.reset(); // the end of input is what lets cat finish

    auto status = finish(*process);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->to_string();
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), message);
}

// Reads until end of file, retrying after EINTR. A read error is recorded and the text read so far
// is returned.
std::string read_to_end(const Fd& input)
{
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        EXPECT_GE(count, 0) << os_error_text(errno);
        if (count <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

TEST(Process, StandardOutputPipeCarriesOutputAloneAndErrorGoesItsOwnWay)
{
    ScratchFolder folder;
    auto error_path = folder / "errors";
    auto error_file = open_for_writing(error_path);
    ASSERT_TRUE(error_file) << error_file.error();
    struct Case {
        const char* name;
        const Fd* output;
        std::string error_target;
        std::string errors;
    } cases[] = {
        {"error to the null device", nullptr, "/dev/null", ""},
        {"error to a file", &*error_file, std::filesystem::canonical(error_path).string(), "err\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `readlink /proc/$$/fd/2` prints where the shell's standard error points, so the pipe
        // also reveals the error target.
        auto options = shell("echo out; readlink /proc/$$/fd/2; echo err >&2");
        options.standard_output = StandardOutput::Pipe;
        // A null output sends standard error to the null device while standard output still goes
        // to the pipe.
        options.output = c.output;
        auto process = Process::spawn(options);
        ASSERT_TRUE(process) << process.error();
        std::optional<Fd> output = process->take_stdout();
        ASSERT_TRUE(output && output->valid());
        EXPECT_FALSE(process->take_stdout());

        // The pipe is read to its end before waiting; a child that writes much would otherwise
        // block on a full pipe and never exit.
        EXPECT_EQ(read_to_end(*output), "out\n" + c.error_target + "\n");
        auto status = finish(*process);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << status->to_string();
        // Both cases share the error file: the first case leaves it empty, and the second writes
        // "err\n" to it.
        EXPECT_EQ(read_file(error_path).value_or("<unreadable>"), c.errors);
    }
}

// A pipe's inode is the number /proc shows as pipe:[N], so it identifies the first pipe in the
// second child's listing.
ino_t inode_of(int fd)
{
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

TEST(Process, LaterChildrenInheritNoEarlierPipe)
{
    ScratchFolder folder;
    ProcessOptions reader;
    reader.program = "cat";
    reader.input = StandardInput::Pipe;
    auto first = Process::spawn(reader);
    ASSERT_TRUE(first) << first.error();
    std::optional<Fd> first_input = first->take_stdin();
    ASSERT_TRUE(first_input);
    std::string first_pipe = "pipe:[" + std::to_string(inode_of(first_input->get())) + "]";

    // The second child lists its descriptors, then runs until its own input ends.
    auto listing = folder / "descriptors";
    // $1 is the listing path. `exec cat` replaces the shell, so the child then runs until its own
    // input pipe ends.
    auto lister = shell(R"(for f in /proc/$$/fd/*; do readlink "$f"; done > "$1"; exec cat)", {listing.string()});
    lister.input = StandardInput::Pipe;
    auto second = Process::spawn(lister);
    ASSERT_TRUE(second) << second.error();

    // Had the second child inherited the first pipe's write end, cat would never see the end.
    first_input.reset();
    auto first_status = finish(*first);
    ASSERT_TRUE(first_status);
    EXPECT_TRUE(first_status->success()) << first_status->to_string();

    (void)second->take_stdin();
    auto second_status = finish(*second);
    ASSERT_TRUE(second_status);
    EXPECT_TRUE(second_status->success()) << second_status->to_string();
    auto text = read_file(listing);
    ASSERT_TRUE(text) << text.error();
    // The child's own input pipe must appear in the listing, which shows that pipes are visible in
    // it at all.
    EXPECT_NE(text->find("pipe:["), std::string::npos) << "its own input pipe is listed:\n" << *text;
    EXPECT_EQ(text->find(first_pipe), std::string::npos) << *text;
}

TEST(Process, SpawnFailuresCarryTheSystemErrorText)
{
    ScratchFolder folder;
    ProcessOptions missing_program;
    // The cases cover a missing absolute path, a name searched on PATH, a missing working folder,
    // and a plain text file run as a program.
    missing_program.program = (folder / "no-such-program").string();
    ProcessOptions missing_on_path;
    missing_on_path.program = "tovan-no-such-program-on-path";
    ProcessOptions missing_folder = shell("exit 0");
    missing_folder.working_folder = folder / "no-such-folder";
    auto not_executable = folder / "plain.txt";
    ASSERT_TRUE(replace_file(not_executable, "echo hi\n"));
    ProcessOptions not_runnable;
    not_runnable.program = not_executable.string();

    struct Case {
        const char* name;
        const ProcessOptions& options;
        const char* error;
    } cases[] = {
        {"missing program", missing_program, "No such file or directory (os error 2)"},
        {"missing on PATH", missing_on_path, "No such file or directory (os error 2)"},
        {"missing working folder", missing_folder, "No such file or directory (os error 2)"},
        {"not executable", not_runnable, "Permission denied (os error 13)"},
    };
    // Each failure comes back as the system's error text followed by the errno number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = Process::spawn(c.options);
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error(), c.error);
    }
}

TEST(Process, RefusesOptionsThatCannotBePassedOn)
{
    // A default ProcessOptions has an empty program.
    ProcessOptions empty_program;
    ProcessOptions bad_name = shell("exit 0");
    // An '=' inside a name would end the name early in NAME=value form.
    bad_name.environment = {EnvironmentChange::set("A=B", "c")};
    ProcessOptions empty_name = shell("exit 0");
    empty_name.environment = {EnvironmentChange::remove("")};
    // The explicit length of 3 keeps the embedded NUL, which a C string argument would stop at.
    ProcessOptions nul_argument = shell("exit 0", {std::string("a\0b", 3)});

    struct Case {
        const char* name;
        const ProcessOptions& options;
        const char* error;
    } cases[] = {
        {"empty program", empty_program, "the program to start is empty"},
        {"name with =", bad_name, "invalid environment variable name \"A=B\""},
        {"empty name", empty_name, "invalid environment variable name \"\""},
        {"NUL in argument", nul_argument, "an argument holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = Process::spawn(c.options);
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error(), c.error);
    }
}

TEST(Process, WaitsBoundedKillsAndRemembersTheStatus)
{
    ProcessOptions options;
    options.program = "cat";
    options.input = StandardInput::Pipe; // kept open, so cat runs until killed
    auto process = Process::spawn(options);
    ASSERT_TRUE(process) << process.error();
    EXPECT_GT(process->pid(), 0);

    // try_wait returns at once with an empty optional while cat still runs.
    auto early = process->try_wait();
    ASSERT_TRUE(early) << early.error();
    EXPECT_FALSE(early->has_value());
    // When the 50 ms bound passes with cat still running, the result is an empty optional, not an
    // error.
    auto bounded = process->wait_until(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(bounded) << bounded.error();
    EXPECT_FALSE(bounded->has_value());

    ASSERT_TRUE(process->kill(SIGKILL));
    auto status = finish(*process);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);

    // After reaping, try_wait and wait both return the remembered status rather than waiting
    // again.
    auto again = process->try_wait();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, *status);
    auto waited = process->wait();
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, *status);
    // Once the child has been reaped, signalling its pid is refused with this sentence.
    auto late_kill = process->kill(SIGTERM);
    ASSERT_FALSE(late_kill);
    EXPECT_EQ(late_kill.error(), "the child has already exited and been reaped");
}

// Blocks and ignores SIGTERM in this thread for the life of the object.
class TermShielded {
public:
    // The previous mask and action are saved in the members so the destructor can restore both, in
    // reverse order.
    TermShielded()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // A blocked mask and an ignored action both carry over through fork and exec, so a child
        // given SIGTERM would survive unless spawn resets them.
        pthread_sigmask(SIG_BLOCK, &term, &m_mask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTERM, &ignore, &m_action);
    }
    ~TermShielded()
    {
        sigaction(SIGTERM, &m_action, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    TermShielded(const TermShielded&) = delete;
    TermShielded& operator=(const TermShielded&) = delete;

private:
    sigset_t m_mask;
    struct sigaction m_action;
};

TEST(Process, ChildStartsWithDefaultSignalHandling)
{
    std::optional<Process> process;
    {
        // The shield covers only the spawn and ends before kill, so the test thread's own handling
        // is back by then.
        TermShielded shielded;
        ProcessOptions options;
        options.program = "cat";
        options.input = StandardInput::Pipe;
        auto spawned = Process::spawn(options);
        ASSERT_TRUE(spawned) << spawned.error();
        process.emplace(std::move(*spawned));
    }
    // Had the child kept the ignored or blocked SIGTERM, cat would run on and finish would fail
    // after child_bound.
    ASSERT_TRUE(process->kill(SIGTERM));
    auto status = finish(*process);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
}

TEST(Process, DestroyingAnExitedChildReapsIt)
{
    pid_t pid = -1;
    {
        auto process = Process::spawn(shell("exit 0"));
        ASSERT_TRUE(process) << process.error();
        pid = process->pid();
        // Wait for the exit without reaping, so the child is a zombie when the Process goes.
        siginfo_t info{};
        // WNOWAIT reports the exit but leaves the child waitable, a zombie still holding its pid.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    // Signal 0 only checks that the pid exists. A zombie still exists, so ESRCH shows the
    // destructor reaped the child.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is still a zombie";
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, MovedFromProcessHoldsNothing)
{
    auto spawned = Process::spawn(shell("exit 4"));
    ASSERT_TRUE(spawned) << spawned.error();
    Process moved = std::move(*spawned);
    // The moved-from Process is still held by the Result, so try_wait can be called on it and
    // answers with an error.
    auto empty_wait = spawned->try_wait();
    ASSERT_FALSE(empty_wait);
    EXPECT_EQ(empty_wait.error(), "there is no child process");
    auto status = finish(moved);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 4);
}

TEST(Process, AnEmptyEnvironmentBaseGivesTheChildOnlyTheVariablesSet)
{
    ScratchFolder folder;
    ASSERT_EQ(::setenv("TOVAN_TEST_INHERITED", "not passed on", 1), 0);
    ProcessOptions options;
    options.program = "/usr/bin/env";
    // With an empty base, the child inherits nothing and sees only the changes, so env prints a
    // single line.
    options.environment_base = EnvironmentBase::Empty;
    options.environment = {EnvironmentChange::set("ONLY", "this one")};
    EXPECT_EQ(output_of(options, folder), "ONLY=this one\n");
}

// A captured run ends by its bounds whatever the program does, and stops a program that runs on.
TEST(CapturedRun, EndsByItsBoundsAndSaysWhichOneWasPassed)
{
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> output;
        std::optional<int> code;
        std::string refusal;
    } cases[] = {
        {"prints and ends", "printf '1.2.3\\n'", "1.2.3\n", 0, ""},
        {"ends badly", "printf partial; exit 3", "partial", 3, ""},
        {"prints too much", "while :; do printf 0123456789; done", std::nullopt, std::nullopt,
         "it printed more than 100 bytes, so it was stopped"},
        {"never ends", "exec sleep 30", std::nullopt, std::nullopt,
         "it did not end within 0.5 seconds, so it was stopped"},
        {"leaves its output open", "sleep 3 & printf started", std::nullopt, std::nullopt,
         "its output did not end within 0.5 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        // Each case runs with a 500 ms time bound and a 100-byte output bound.
        Result<CapturedRun> run = run_captured(shell(c.script), 500ms, 100);
        // A generous 10 s cap checks that the run really ended by its own bounds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        if (c.output) {
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(run->output, *c.output);
            EXPECT_EQ(run->status.code(), c.code);
        } else {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), c.refusal);
        }
    }
    ProcessOptions missing_program;
    missing_program.program = "/nonexistent/program";
    // A failure to start is returned as the same system error text that spawn gives.
    Result<CapturedRun> missing = run_captured(missing_program, 500ms, 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace tovan

/*
 * Tests the single-instance start. They cover choosing the temporary folder and the user's private
 * folder, cleaning the user name and naming the socket, the Unix-socket listener and the "show"
 * signal a second start sends, and the claim that either hands over, replaces a stale socket or
 * listens. Raw-socket helpers, a one-shot server and forked child processes that switch to another
 * uid stand in for the other side; the child processes report back through a pipe. The
 * InstanceSocket fixture stops every listener it started when a test ends. The InstanceProcesses
 * fixture runs the real helper program and ends each run by closing its standard input. Tests that
 * need a second user are skipped unless the test runs as root.
 */
#include "main/single_instance.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"
#include "main/desktop_action.h"
#include "main/instance_start.h"
#include "main_test_support.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using startup_testing::eventually;
using startup_testing::real_wait_limit;
using startup_testing::ScratchFolder;

// The identifier that every folder, socket and action-file name in these tests is built from; for
// example, own_folder_name() turns it into "org.tovan.test-<euid>".
constexpr std::string_view test_identifier = "org.tovan.test";

// Builds a Unix socket address from a path. A path longer than sun_path minus one byte is cut
// short, and the value-initialised tail keeps the copy terminated by a zero byte.
sockaddr_un address_of(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connected client socket with a receive time-out, or an invalid descriptor.
Fd connect_to(const std::filesystem::path& path, std::chrono::seconds receive_time_out = 5s)
{
    // If the socket call fails, connect on the invalid descriptor fails too, so every failure path
    // ends in the invalid Fd returned below.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = address_of(path);
    // A missing file, or a stale socket that nobody listens on, makes connect fail. The
    // InstanceSocket destructor relies on this invalid result to tell that a listener has stopped.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
    // Only whole seconds are used. When the time-out passes, recv fails with EAGAIN or
    // EWOULDBLOCK, which read_until_closed reports as none.
    timeval value{static_cast<time_t>(receive_time_out.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    return fd;
}

// Everything the peer sends until it closes (a peer that closes with our bytes unread resets
// the connection); none when the receive time-out passes first.
std::optional<std::string> read_until_closed(int fd)
{
    // The received text is kept apart from "none": an empty string means the peer closed without
    // sending anything.
    std::string received;
    char buffer[64];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A recv cut short by a signal is retried, so it is not mistaken for a close.
        if (got < 0 && errno == EINTR) continue;
        // The receive time-out passed while the peer kept the connection open; this is the only
        // case that returns none.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        // Any other error, such as a reset from a listener that closed with our bytes unread,
        // counts as a close and keeps whatever had arrived.
        if (got < 0) return received;
        if (got == 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// A socket file that nobody serves, as an instance that ended leaves it.
void leave_stale_socket(const std::filesystem::path& path)
{
    // Binding creates the socket file, but nobody calls listen, and the descriptor closes when the
    // function returns. The file stays, and a later connect to it is refused.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// A listener that answers one connection with `answer` and closes it.
class OneShotServer {
public:
    // The socket is bound and listening before the constructor returns, so a client that connects
    // right after construction cannot arrive too early.
    OneShotServer(const std::filesystem::path& path, std::string answer)
    {
        m_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = address_of(path);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd.get(), 4), 0);
        // The thread serves exactly one connection. Each server must therefore be connected to
        // once before it is destroyed, because the destructor joins a thread that would otherwise
        // stay blocked in accept.
        m_thread = std::thread([this, answer = std::move(answer)] {
            Fd connection(::accept(m_fd.get(), nullptr, nullptr));
            // Five bytes is the length of "show\n". MSG_WAITALL waits for all five unless the
            // client closes or the call fails, and the answer is sent whatever arrived.
            char request[5];
            (void)::recv(connection.get(), request, sizeof request, MSG_WAITALL);
            (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    // Joining here ends the exchange, and the connection Fd inside the thread closes it, before
    // m_fd and the bound file are dropped.
    ~OneShotServer() { m_thread.join(); }

private:
    // m_fd is declared before m_thread, which uses it, so it is still open while the thread runs.
    Fd m_fd;
    std::thread m_thread;
};

// The other user of the tests. Only root can act as another user, so the tests that need one
// are skipped otherwise.
constexpr uid_t other_uid = 65534;
// Switching to other_uid through setresuid, and chown to that uid, both need an effective uid of
// 0.
bool can_act_as_another_user() { return ::geteuid() == 0; }

// A folder that another user can enter, with a subfolder "open" that everyone may write to,
// as /tmp is.
std::filesystem::path open_shared_folder(const ScratchFolder& folder)
{
    // Mode 0755 lets the other user pass through the scratch folder to reach "open" inside it.
    EXPECT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    auto shared = folder / "open";
    // The folder is made with mode 0700 and then set with chmod, because mkdir's mode is narrowed
    // by the umask. Mode 01777 lets everyone write there, while the sticky bit keeps users from
    // removing each other's files.
    EXPECT_EQ(::mkdir(shared.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
    return shared;
}

// Everything readable from `fd` until its writers have all closed it; none when that takes
// longer than the wait limit.
std::optional<std::string> read_until_end(int fd)
{
    // The deadline is fixed once, so the whole read, across all its loops, takes at most
    // real_wait_limit.
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + real_wait_limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // A poll that times out or fails within the time left returns none rather than a partial
        // text.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buffer[64];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is tried again.
        if (got < 0 && errno == EINTR) continue;
        // Zero means every write end is closed, which for a UserProcess pipe happens when the
        // child exits. An error also ends the read with what has arrived so far.
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// A child process that runs `body` as `uid` and ends with its result. The test process has
// threads, so the body makes system calls only. What it writes to report() reaches the test
// through report_pipe(). Killed when the test ends before it does.
class UserProcess {
public:
    // The child reports through its copy of the write end. The parent's copy of the write end
    // closes when `pipe` goes out of scope at the end of this constructor, so a read on
    // report_pipe() sees end-of-file once the child exits.
    UserProcess(uid_t uid, const std::function<int(int report)>& body)
    {
        auto pipe = make_pipe();
        EXPECT_TRUE(pipe.ok());
        if (!pipe) return;
        m_pid = ::fork();
        // In the child, _exit ends the process without running the parent's destructors or exit
        // handlers.
        if (m_pid == 0) {
            // The order is needed: supplementary groups and then the group ids are changed while
            // the process is still root, and setresuid comes last, because after it the other two
            // calls would be refused. Exit code 90 marks a switch that failed.
            if (uid != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(90);
            ::_exit(body(pipe->write_end.get()));
        }
        // A fork that failed leaves m_pid at -1, so the destructor and the rest of the object do
        // nothing with it.
        EXPECT_GT(m_pid, 0);
        m_report = std::move(pipe->read_end);
    }
    ~UserProcess()
    {
        // m_pid is at or below zero when fork failed or when wait() has already reaped the child.
        // Neither case leaves a process to kill.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    int report_pipe() const { return m_report.get(); }

    // Its exit code; none when it did not end within the wait limit or ended by a signal.
    std::optional<int> wait()
    {
        // The child is polled without blocking, inside eventually(), so a child that hangs makes
        // the call return none instead of blocking the test.
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended) return std::nullopt;
        // Once the child is reaped, its pid is forgotten, so the destructor never signals a pid
        // that may since belong to another process.
        m_pid = -1;
        // A child killed by a signal has no exit code, so none is returned in that case as well.
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

private:
    pid_t m_pid = -1;
    Fd m_report;
};

// Listens at `path` as `uid`, reports "R" once it listens, answers its first connection "ok\n"
// whatever it receives, then reports the bytes it received.
std::unique_ptr<UserProcess> start_listener_as(uid_t uid, const std::filesystem::path& path)
{
    // The address is built in the parent before the fork and captured by value, so the child does
    // no allocation of its own.
    sockaddr_un address = address_of(path);
    auto listener = std::make_unique<UserProcess>(uid, [address](int report) {
        // The return codes 2 to 5 each name the step that failed; the tests expect 0.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            return 2;
        if (::write(report, "R", 1) != 1) return 3;
        pollfd waiting{fd, POLLIN, 0};
        // The 20-second poll keeps the child from waiting forever when the start under test never
        // connects.
        if (::poll(&waiting, 1, 20'000) != 1) return 4;
        int connection = ::accept(fd, nullptr, nullptr);
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char received[5];
        // This waits for five bytes, "show\n", for up to 5 seconds. A start that sends nothing and
        // closes makes recv return 0, so nothing is reported and the test reads "".
        ssize_t got = ::recv(connection, received, sizeof received, MSG_WAITALL);
        (void)::send(connection, "ok\n", 3, MSG_NOSIGNAL);
        if (got > 0 && ::write(report, received, static_cast<std::size_t>(got)) != got) return 5;
        return 0;
    });
    // The test continues only after the child has written "R", that is, once it is listening, so
    // the start under test meets a live socket and not a missing file.
    char ready = 0;
    pollfd waiting{listener->report_pipe(), POLLIN, 0};
    bool listening = ::poll(&waiting, 1, 20'000) == 1 && ::read(listener->report_pipe(), &ready, 1) == 1;
    EXPECT_TRUE(listening && ready == 'R') << "the listener of uid " << uid << " did not start";
    return listener;
}

// What someone else may have left where the user's own folder goes, and the reason the start
// gives for refusing it (after the folder's quoted path).
struct OwnFolderSquat {
    // This name is shown in SCOPED_TRACE.
    const char* name;
    // This function builds the case at the own-folder path.
    void (*squat)(const std::filesystem::path& own);
    // The case is skipped unless the test runs as root.
    bool needs_root;
    // This text follows the quoted path in the refusal message and must match it exactly.
    std::string reason;
};

// The three cases: a folder owned by other_uid, a folder of the right owner open to everyone, and
// a symbolic link to a 0700 folder that the user owns.
std::vector<OwnFolderSquat> own_folder_squats()
{
    return {
        {"another user's folder",
         [](const std::filesystem::path& own) {
             // The chown to other_uid below needs root, which is why this case sets needs_root.
             ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
             ASSERT_EQ(::chown(own.c_str(), other_uid, other_uid), 0);
         },
         true, " is owned by uid 65534, not " + std::to_string(::geteuid())},
        {"open to others",
         [](const std::filesystem::path& own) {
             ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
             // chmod sets 0777 after mkdir, because mkdir alone would be narrowed by the umask.
             ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
         },
         false, " has mode 0777, not 0700"},
        {"link to a private folder",
         [](const std::filesystem::path& own) {
             // The link's target is private and owned by the user, so the link itself is the only
             // thing that gets this case refused.
             ASSERT_EQ(::mkdir((own.string() + "-elsewhere").c_str(), 0700), 0);
             std::filesystem::create_symlink(own.string() + "-elsewhere", own);
         },
         false, " is a symbolic link"},
    };
}

// The folder name the start makes for the user inside a folder it cannot use as is; for example,
// euid 1000 gives "org.tovan.test-1000".
std::string own_folder_name() { return std::string(test_identifier) + "-" + std::to_string(::geteuid()); }

// Starts listeners and stops them when the test ends: closing the channel ends a listener at
// its next connection.
class InstanceSocket : public ::testing::Test {
protected:
    // Each listener is stopped in three steps. Closing its request channel is the first; a
    // connection then wakes the listener so it sees the close; after that the test waits until
    // connections are refused, so no listener outlives the test.
    ~InstanceSocket() override
    {
        for (auto& [path, requests] : m_listeners) {
            requests.close();
            // The connection that wakes the listener; then its socket refuses connections.
            (void)connect_to(path);
            // A 1-second receive time-out keeps each probe short while eventually() retries.
            EXPECT_TRUE(eventually([&] { return !connect_to(path, 1s).valid(); })) << path;
        }
    }

    // Listens at `path` and records the channel so the destructor can stop it. On failure the test
    // is marked failed, an empty channel is returned and nothing is recorded.
    InstanceRequests listen(const std::filesystem::path& path)
    {
        InstanceListen listened = listen_for_instances(path);
        EXPECT_TRUE(listened.requests.has_value()) << std::strerror(listened.error_number);
        if (!listened.requests) return InstanceRequests();
        m_listeners.emplace_back(path, *listened.requests);
        return *listened.requests;
    }

    // A claim that handed over has no requests, so only a claim that listens gets recorded.
    void adopt(const std::filesystem::path& path, const std::optional<InstanceRequests>& requests)
    {
        if (requests) m_listeners.emplace_back(path, *requests);
    }

    ScratchFolder folder;
    // Follows the "<identifier>.<user>.<port>.sock" form of instance_socket_path, with user
    // "tester" and port 4317.
    std::filesystem::path socket_path = folder / "org.tovan.test.tester.4317.sock";

private:
    std::vector<std::pair<std::filesystem::path, InstanceRequests>> m_listeners;
};

// TMPDIR wins only when it is an absolute path to an existing folder. Otherwise XDG_RUNTIME_DIR is
// used under the same rule, and when neither qualifies the result is "/tmp".
TEST(SingleInstanceNames, TemporaryFolderPrefersTmpdirThenRuntimeFolder)
{
    using Variables = std::map<std::string, std::string>;
    ScratchFolder tmp;
    ScratchFolder runtime;
    // Makes "file" a regular file, so a TMPDIR that names a file rather than a folder can be shown
    // to be passed over.
    ASSERT_TRUE(replace_file(tmp / "file", "x"));
    const std::string tmpdir = tmp.path().string();
    const std::string runtime_dir = runtime.path().string();
    struct {
        Variables variables;
        std::filesystem::path expected;
    } cases[] = {
        {{{"TMPDIR", tmpdir}, {"XDG_RUNTIME_DIR", runtime_dir}}, tmpdir},
        {{{"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir},
        {{}, "/tmp"},
        {{{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir},
        {{{"TMPDIR", tmpdir + "/\xff"}}, "/tmp"},
        // A relative folder is another folder from each working folder; a missing one holds nothing.
        {{{"TMPDIR", "."}, {"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir},
        {{{"TMPDIR", tmpdir + "/missing"}, {"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir},
        {{{"TMPDIR", tmpdir + "/file"}, {"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir},
        {{{"XDG_RUNTIME_DIR", "."}}, "/tmp"},
        {{{"XDG_RUNTIME_DIR", runtime_dir + "/missing"}}, "/tmp"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
        EXPECT_EQ(temporary_folder(HostContext::fixed(c.variables, std::nullopt)), c.expected) << shown;
    }
}

// A folder that only its owner can write to, 0700 or 0755, is used as it is. A group-writable
// folder, a shared sticky folder or another user's folder instead gets a subfolder of the user's
// own with mode 0700.
TEST(SingleInstanceFolder, PrivateFolderItselfElseAFolderOfTheUsersOwn)
{
    const std::string own_name = own_folder_name();
    struct Case {
        const char* name;
        mode_t mode;
        bool given_away;
        bool uses_own_folder;
    } cases[] = {
        {"private", 0700, false, false},
        {"readable by all", 0755, false, false},
        {"writable by the group", 0770, false, true},
        {"shared like /tmp", 01777, false, true},
        {"another user's", 0755, true, true},
    };
    for (const auto& c : cases) {
        // The "another user's" case needs chown to other_uid, so it runs only as root.
        if (c.given_away && !can_act_as_another_user()) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        ASSERT_EQ(::chmod(folder.path().c_str(), c.mode), 0);
        if (c.given_away) {
            ASSERT_EQ(::chown(folder.path().c_str(), other_uid, other_uid), 0);
        }
        // Twice: the second finds the folder the first made.
        for (int round = 0; round < 2; ++round) {
            // The second round must accept the 0700 folder the first round made, and must not
            // refuse it or make another.
            auto chosen = instance_folder(folder.path(), test_identifier);
            ASSERT_TRUE(chosen.ok()) << chosen.error();
            EXPECT_EQ(*chosen, c.uses_own_folder ? folder / own_name : folder.path());
        }
        // lstat does not follow a link, so `made` is true only for a real entry at that name.
        struct stat info {};
        bool made = ::lstat((folder / own_name).c_str(), &info) == 0;
        EXPECT_EQ(made, c.uses_own_folder);
        if (made) {
            // The mask 07777 also takes in the sticky, setuid and setgid bits, so the folder must
            // have exactly mode 0700.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
}

// Each squat sits in a 01777 folder, which makes the start turn to the own folder, and is refused
// with the folder's quoted path followed by the reason, for example
// "\"<folder>/org.tovan.test-1000\" has mode 0777, not 0700".
TEST(SingleInstanceFolder, OwnFolderThatIsNotTheUsersAloneIsRefused)
{
    for (const auto& c : own_folder_squats()) {
        if (c.needs_root && !can_act_as_another_user()) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
        auto own = folder / own_folder_name();
        c.squat(own);
        auto chosen = instance_folder(folder.path(), test_identifier);
        ASSERT_FALSE(chosen.ok());
        EXPECT_EQ(chosen.error(), "\"" + own.string() + "\"" + c.reason);
    }
}

// Traced cases: "dev user+1" loses the space and the plus and gives "devuser1"; "-" and "_" are
// kept; USER is preferred over LOGNAME; 40 "a"s are cut to 32. Ten dots followed by 35 "b"s give
// 32 "b"s, so the dots are dropped and not counted. A USER of "" gives "" even though LOGNAME is
// set.
TEST(SingleInstanceNames, UserNameIsCleaned)
{
    using Variables = std::map<std::string, std::string>;
    struct {
        Variables variables;
        std::string expected;
    } cases[] = {
        {{{"USER", "dev user+1"}}, "devuser1"},
        {{{"LOGNAME", "build-bot_7"}}, "build-bot_7"},
        {{{"USER", "alice"}, {"LOGNAME", "bob"}}, "alice"},
        {{}, ""},
        {{{"USER", std::string(40, 'a')}}, std::string(32, 'a')},
        {{{"USER", std::string(10, '.') + std::string(35, 'b')}}, std::string(32, 'b')},
        {{{"USER", "\xc3\xa9lodie_2"}}, "lodie_2"},
        {{{"USER", "bad\xff"}, {"LOGNAME", "fallback"}}, "fallback"},
        {{{"USER", ""}, {"LOGNAME", "unused"}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_user_name(HostContext::fixed(c.variables, std::nullopt)), c.expected) << c.expected;
    }
}

// An empty user name drops the user part and its dot, leaving "<identifier>.<port>.sock".
TEST(SingleInstanceNames, SocketPathLeavesOutAnEmptyUser)
{
    EXPECT_EQ(instance_socket_path("/run/user/1000", "org.tovan.test", "devuser1", 5000),
              std::filesystem::path("/run/user/1000/org.tovan.test.devuser1.5000.sock"));
    EXPECT_EQ(instance_socket_path("/tmp", "org.tovan.test", "", 4317),
              std::filesystem::path("/tmp/org.tovan.test.4317.sock"));
}

// One signal queues exactly one request; the empty try_receive shows no duplicate was queued.
TEST_F(InstanceSocket, SignalIsAnsweredAndQueuesOneRequest)
{
    InstanceRequests requests = listen(socket_path);
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
    EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
    EXPECT_FALSE(requests.try_receive().has_value());
}

// Only "show" followed by a newline gets "ok\n"; a missing newline or another case gets no answer.
// Bytes after the newline do not stop the answer.
TEST_F(InstanceSocket, OnlyTheShowRequestIsAnswered)
{
    InstanceRequests requests = listen(socket_path);
    struct {
        std::string sent;
        std::string answer;
    } cases[] = {
        {"hello", ""},
        {"show", ""},
        {"SHOW\n", ""},
        {"show\nand more", "ok\n"},
    };
    for (const auto& c : cases) {
        Fd client = connect_to(socket_path);
        ASSERT_TRUE(client.valid());
        ASSERT_EQ(::send(client.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.sent.size()));
        // Shutting the write side lets the listener see the end of input, so an unanswered message
        // ends with a close rather than the listener's wait.
        if (c.answer.empty()) ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(read_until_closed(client.get()), c.answer) << c.sent;
    }
    // Only the last exchange queued a request.
    EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
    EXPECT_FALSE(requests.try_receive().has_value());
}

// The 900 ms lower bound gives the listener's one-second limit some timer slack. The signal
// afterwards shows that a silent client does not block later connections.
TEST_F(InstanceSocket, SilentClientIsDroppedAfterOneSecondAndTheNextIsServed)
{
    InstanceRequests requests = listen(socket_path);
    Fd silent = connect_to(socket_path);
    ASSERT_TRUE(silent.valid());
    auto connected_at = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(silent.get()), "");
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 900ms);

    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
    EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
}

// The three cases are a missing file, a path longer than a socket address holds, and a stale file
// whose connections are refused.
TEST_F(InstanceSocket, SignalWithoutARunningInstance)
{
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
    EXPECT_EQ(signal_running_instance(folder / std::string(120, 's')), InstanceSignal::NobodyListens);
    leave_stale_socket(socket_path);
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
}

// Only the exact answer "ok\n" counts as a hand-over: "no\n", "ok" without its newline, and a
// close with no answer all fail the exchange.
TEST_F(InstanceSocket, SignalWithAFailedExchange)
{
    for (std::string answer : {"no\n", "ok", ""}) {
        auto path = folder / "bad.sock";
        {
            // The server's scope ends, joining its thread, before the file is removed; removing it
            // lets the next round bind the same path again.
            OneShotServer server(path, answer);
            EXPECT_EQ(signal_running_instance(path), InstanceSignal::ExchangeFailed) << answer;
        }
        std::filesystem::remove(path);
    }
}

// The starting side sends nothing to a listener of another user and does not hand over to it.
TEST_F(InstanceSocket, SignalHandsOverOnlyToAListenerOfTheSameUser)
{
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
    auto shared = open_shared_folder(folder);
    struct {
        const char* name;
        uid_t uid;
        InstanceSignal expected;
        std::string listener_received;
    } cases[] = {
        {"same user", ::geteuid(), InstanceSignal::HandedOver, "show\n"},
        {"another user", other_uid, InstanceSignal::ExchangeFailed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a socket path of its own inside the shared folder, so the two listeners
        // never compete for one file.
        auto path = shared / (std::string(c.name) + ".sock");
        auto listener = start_listener_as(c.uid, path);
        EXPECT_EQ(signal_running_instance(path), c.expected);
        // The same-user listener reports the "show\n" it got; the other user's listener reports
        // nothing, because the start closed without sending.
        EXPECT_EQ(read_until_end(listener->report_pipe()), c.listener_received);
        EXPECT_EQ(listener->wait(), 0);
    }
}

// The listener closes a connection of another user unread, unanswered and without a request.
TEST_F(InstanceSocket, ListenerServesOnlyTheSameUser)
{
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
    auto shared = open_shared_folder(folder);
    auto path = shared / "instance.sock";
    InstanceRequests requests = listen(path);
    // As if the folder did not keep the socket from other users.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    sockaddr_un address = address_of(path);
    struct {
        const char* name;
        uid_t uid;
        std::string answer;
        bool queued;
    } cases[] = {
        {"same user", ::geteuid(), "ok\n", true},
        {"another user", other_uid, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client runs in a child process as the case's uid and reports any answer it receives
        // through the pipe.
        UserProcess client(c.uid, [address](int report) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // A listener that refuses the connection may already have closed it.
            (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
            char answer[8];
            ssize_t got = ::recv(fd, answer, sizeof answer, MSG_WAITALL);
            // ECONNRESET is accepted because a listener that refuses the peer may close with
            // "show\n" still unread.
            if (got < 0 && errno != ECONNRESET) return 4;
            if (got > 0 && ::write(report, answer, static_cast<std::size_t>(got)) != got) return 5;
            return 0;
        });
        EXPECT_EQ(read_until_end(client.report_pipe()), c.answer);
        EXPECT_EQ(client.wait(), 0);
        if (c.queued) {
            EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
        }
        // After each case the queue is empty: the same user's case queued exactly one request and
        // the other user's case none.
        EXPECT_FALSE(requests.try_receive().has_value());
    }
}

// Listening does not take over an existing file by itself; it reports address-in-use and leaves
// the decision to the caller.
TEST_F(InstanceSocket, ListeningOnATakenPathReportsAddressInUse)
{
    leave_stale_socket(socket_path);
    InstanceListen listened = listen_for_instances(socket_path);
    EXPECT_FALSE(listened.requests.has_value());
    EXPECT_TRUE(listened.address_in_use());
}

// With no socket file at the path, the claim listens right away and its channel receives a later
// signal.
TEST_F(InstanceSocket, ClaimListensWhenNobodyRuns)
{
    ManualClock clock;
    InstanceClaim claim = claim_single_instance(socket_path, clock);
    adopt(socket_path, claim.requests);
    EXPECT_FALSE(claim.handed_over);
    ASSERT_TRUE(claim.requests.has_value());
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
    EXPECT_TRUE(claim.requests->receive_for(real_wait_limit).has_value());
}

// The running listener gets the request, and the claim has no channel of its own to serve.
TEST_F(InstanceSocket, ClaimHandsOverToTheRunningInstance)
{
    InstanceRequests running = listen(socket_path);
    ManualClock clock;
    InstanceClaim claim = claim_single_instance(socket_path, clock);
    EXPECT_TRUE(claim.handed_over);
    EXPECT_FALSE(claim.requests.has_value());
    EXPECT_TRUE(running.receive_for(real_wait_limit).has_value());
}

// The claim runs on its own thread because it sleeps on the manual clock before replacing a stale
// file.
TEST_F(InstanceSocket, StaleSocketIsReplacedAfterTwoHundredMilliseconds)
{
    leave_stale_socket(socket_path);
    ManualClock clock;
    std::optional<InstanceClaim> claim;
    std::thread start([&] { claim = claim_single_instance(socket_path, clock); });

    // The test continues only after the claim has started its sleep, so the clock advances below
    // affect that sleep.
    ASSERT_TRUE(clock.wait_for_sleepers(1, real_wait_limit));
    // Waiting: the stale file is still there and nobody serves it.
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
    // After 199 ms of a 200 ms wait the claim is still asleep; the next millisecond wakes it, and
    // the join then returns.
    clock.advance(199ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    start.join();

    ASSERT_TRUE(claim.has_value());
    adopt(socket_path, claim->requests);
    EXPECT_FALSE(claim->handed_over);
    ASSERT_TRUE(claim->requests.has_value());
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
}

// The impostor's "no\n" fails the exchange, so the claim removes the socket file and listens in
// its place. The impostor's thread ends after that one exchange, which lets its destructor return.
TEST_F(InstanceSocket, FailedExchangeRemovesTheSocketAndListens)
{
    OneShotServer impostor(socket_path, "no\n");
    ManualClock clock;
    InstanceClaim claim = claim_single_instance(socket_path, clock);
    adopt(socket_path, claim.requests);
    EXPECT_FALSE(claim.handed_over);
    ASSERT_TRUE(claim.requests.has_value());
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
}

// Real starts of the program's single-instance steps, each a process of its own.
class InstanceProcesses : public ::testing::Test {
protected:
    // A running helper and the file its output goes to.
    struct Start {
        Process process;
        std::filesystem::path output;
    };

    // Closing standard input is how each helper is told to end. One that has not ended within the
    // wait limit is a failure and is killed and reaped.
    ~InstanceProcesses() override
    {
        for (auto& start : m_starts) {
            start.process.take_stdin();
            auto ended = start.process.wait_until(std::chrono::steady_clock::now() + real_wait_limit);
            if (!ended || !*ended) {
                ADD_FAILURE() << "a helper did not end with its input";
                (void)start.process.kill(SIGKILL);
                (void)start.process.wait();
            }
        }
    }

    // Starts the helper; its output goes to a file of its own.
    Start& start(std::vector<std::string> arguments = {}, std::optional<std::filesystem::path> temporary = {},
                 std::optional<std::filesystem::path> working_folder = {})
    {
        // Output files are numbered by how many starts came before, so every run in a test gets a
        // file of its own.
        auto output = folder / ("output-" + std::to_string(m_starts.size()));
        auto file = open_for_writing(output);
        EXPECT_TRUE(file.ok());
        ProcessOptions options;
        options.program = TOVAN_INSTANCE_HELPER;
        options.arguments = std::move(arguments);
        // USER "tester" puts "tester" in the socket name. XDG_RUNTIME_DIR is always the scratch
        // folder, the place where starts meet when TMPDIR is passed over. The two QMP variables
        // are removed so the test host's settings do not reach the helper.
        options.environment = {
            EnvironmentChange::set("TMPDIR", temporary.value_or(folder.path()).string()),
            EnvironmentChange::set("XDG_RUNTIME_DIR", folder.path().string()),
            EnvironmentChange::set("USER", "tester"),
            EnvironmentChange::remove("QMP_FLAG_LOCAL_DESKTOP_SHELL"),
            EnvironmentChange::remove("QMP_DESKTOP_SHELL_PORT"),
        };
        options.working_folder = std::move(working_folder);
        // A piped standard input keeps the helper running until the test closes it.
        options.input = StandardInput::Pipe;
        options.output = &*file;
        auto process = Process::spawn(options);
        EXPECT_TRUE(process.ok()) << (process.ok() ? "" : process.error());
        // The returned reference stays valid because the deque does not move its elements on
        // push_back.
        m_starts.push_back(Start{std::move(process).value(), output});
        return m_starts.back();
    }

    static std::string output_of(const Start& start)
    {
        auto text = read_file(start.output);
        return text ? *text : "";
    }

    // Looks for the text followed by a newline anywhere in the output.
    static bool says(const Start& start, const std::string& line)
    {
        return output_of(start).find(line + "\n") != std::string::npos;
    }

    // Waits for the helper to end; its exit code.
    static std::optional<int> exit_code(Start& start)
    {
        // Returns none when the wait fails or the limit passes first; otherwise the helper's exit
        // code.
        auto ended = start.process.wait_until(std::chrono::steady_clock::now() + real_wait_limit);
        if (!ended || !*ended) return std::nullopt;
        return (*ended)->code();
    }

    ScratchFolder folder;
    // The action file a start would write in the scratch folder for port 4317; the hand-over tests
    // expect it never to appear.
    std::filesystem::path action_file = desktop_action_file_path(folder.path(), test_identifier, 4317);

private:
    // A deque keeps the references that start() hands out valid.
    std::deque<Start> m_starts;
};

// The action travels over the socket: the first instance prints "request decisions" and no action
// file is left behind.
TEST_F(InstanceProcesses, SecondStartHandsItsActionToTheFirst)
{
    Start& first = start();
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);

    Start& second = start({"--tovan-action=decisions"});
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_EQ(output_of(second), "handed-over\n");
    EXPECT_TRUE(eventually([&] { return says(first, "request decisions"); })) << output_of(first);
    EXPECT_FALSE(std::filesystem::exists(action_file));
}

// An action the helper does not take as one, here "Quick", reaches the first instance as a plain
// show request.
TEST_F(InstanceProcesses, SecondStartWithoutActionAsksToShow)
{
    Start& first = start();
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);
    Start& second = start({"--tovan-action=Quick"});
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_TRUE(eventually([&] { return says(first, "request show"); })) << output_of(first);
}

// The first start replaces the stale file and listens, and a second start reaches it through the
// new socket.
TEST_F(InstanceProcesses, StartReplacesAStaleSocket)
{
    auto socket_path = instance_socket_path(folder.path(), test_identifier, "tester", 4317);
    leave_stale_socket(socket_path);
    Start& first = start();
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);
    Start& second = start();
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_TRUE(eventually([&] { return says(first, "request show"); })) << output_of(first);
}

// A relative TMPDIR names another folder from each working folder, so two starts from two folders
// would never meet there: it is passed over for the runtime folder, where they do.
TEST_F(InstanceProcesses, ARelativeTmpdirIsPassedOver)
{
    // Both starts are given the same relative TMPDIR "reltmp" but different working folders, so it
    // would name two different folders.
    for (const char* place : {"a", "b"}) std::filesystem::create_directories(folder / place / "reltmp");
    Start& first = start({}, "reltmp", folder / "a");
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);
    Start& second = start({"--tovan-action=decisions"}, "reltmp", folder / "b");
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_EQ(output_of(second), "handed-over\n");
    EXPECT_TRUE(eventually([&] { return says(first, "request decisions"); })) << output_of(first);
    // Neither reltmp folder was written to, which shows the socket was made in the runtime folder.
    for (const char* place : {"a", "b"}) EXPECT_TRUE(std::filesystem::is_empty(folder / place / "reltmp")) << place;
}

// The attack on a shared folder: another user listens under the socket's name and answers
// "ok". A start neither hands over to it nor leaves its action there; it uses a folder of its
// own, and a later start reaches it there.
TEST_F(InstanceProcesses, AnotherUsersSocketInASharedFolderIsNotHandedOverTo)
{
    // A listener of other_uid sits at the exact socket name the starts would use in the shared
    // folder and answers "ok\n".
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
    auto shared = open_shared_folder(folder);
    auto squatter = start_listener_as(other_uid, instance_socket_path(shared, test_identifier, "tester", 4317));

    Start& first = start({}, shared);
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);
    Start& second = start({"--tovan-action=decisions"}, shared);
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_EQ(output_of(second), "handed-over\n");
    EXPECT_TRUE(eventually([&] { return says(first, "request decisions"); })) << output_of(first);

    // The instance's socket is in the user's own folder, and no action file was left in the shared
    // folder, where the other listener could read it.
    auto own = shared / own_folder_name();
    EXPECT_TRUE(std::filesystem::exists(instance_socket_path(own, test_identifier, "tester", 4317)));
    EXPECT_FALSE(std::filesystem::exists(desktop_action_file_path(shared, test_identifier, 4317)));
}

// A folder of the user's own that someone else has made, or made unsafe, is not used: the start
// says why and runs without hand-over, writing no action file.
TEST_F(InstanceProcesses, UntrustedOwnFolderTurnsHandOverOffWithALogLine)
{
    auto shared = open_shared_folder(folder);
    auto own = shared / own_folder_name();
    // The same own-folder path is set up, started against and removed again in each round.
    for (const auto& c : own_folder_squats()) {
        if (c.needs_root && !can_act_as_another_user()) continue;
        SCOPED_TRACE(c.name);
        c.squat(own);
        Start& refused = start({"--tovan-action=quick"}, shared);
        // Waiting for "alone" shows the start went on without hand-over; the next check needs the
        // exact log line.
        ASSERT_TRUE(eventually([&] { return says(refused, "alone"); })) << output_of(refused);
        EXPECT_TRUE(says(refused, "Tovan: single-instance hand-over is off: \"" + own.string() + "\"" + c.reason))
            << output_of(refused);
        EXPECT_FALSE(std::filesystem::exists(desktop_action_file_path(shared, test_identifier, 4317)));
        EXPECT_FALSE(std::filesystem::exists(desktop_action_file_path(own, test_identifier, 4317)));
        // Removes the squatted folder or the link, so the next case can build its own; remove_all
        // then drops the link's target.
        std::filesystem::remove(own);
        std::filesystem::remove_all(own.string() + "-elsewhere");
    }
}

// Ten starts at once, with and without a socket file left by an instance that ended: exactly
// one keeps running, and each of the others reached it.
TEST_F(InstanceProcesses, TenSimultaneousStartsLeaveOneInstance)
{
    constexpr std::size_t starts = 10;
    // The first round starts with no socket file, and the second starts with a stale one.
    for (bool stale : {false, true}) {
        auto socket_path = instance_socket_path(folder.path(), test_identifier, "tester", 4317);
        // Clears whatever socket file the previous round left; removing a missing file is not an
        // error.
        std::filesystem::remove(socket_path);
        if (stale) leave_stale_socket(socket_path);

        std::vector<Start*> started;
        // All ten helpers are started one after another without waiting, so their claims overlap.
        for (std::size_t i = 0; i < starts; ++i) started.push_back(&start());
        ASSERT_TRUE(eventually([&] {
            return std::all_of(started.begin(), started.end(),
                               [](Start* s) { return says(*s, "listening") || says(*s, "handed-over"); });
        }));
        std::vector<Start*> running;
        for (Start* s : started) {
            // A start that is still listening counts as the running instance; each other start
            // must already have exited with code 0.
            if (says(*s, "listening"))
                running.push_back(s);
            else
                EXPECT_EQ(exit_code(*s), 0);
        }
        ASSERT_EQ(running.size(), 1u) << (stale ? "with" : "without") << " a stale socket";
        Start& instance = *running.front();
        EXPECT_TRUE(eventually([&] {
            std::string text = output_of(instance);
            std::size_t requests = 0;
            // Counts every "request show" in the running instance's output. Nine are expected, one
            // for each other start.
            for (auto at = text.find("request show"); at != std::string::npos; at = text.find("request show", at + 1))
                ++requests;
            return requests == starts - 1;
        })) << output_of(instance);
        // The instance never fell back to running without hand-over.
        EXPECT_EQ(output_of(instance).find("alone"), std::string::npos);
        // Closing its input ends the instance, so the next round starts with no live listener.
        instance.process.take_stdin();
        EXPECT_EQ(exit_code(instance), 0);
    }
}

} // namespace
} // namespace tovan

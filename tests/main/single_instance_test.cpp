#include "main/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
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

constexpr std::string_view test_identifier = "org.tovan.test";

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
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = address_of(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
    timeval value{static_cast<time_t>(receive_time_out.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    return fd;
}

// Everything the peer sends until it closes (a peer that closes with our bytes unread resets
// the connection); none when the receive time-out passes first.
std::optional<std::string> read_until_closed(int fd)
{
    std::string received;
    char buffer[64];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (got < 0) return received;
        if (got == 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// A socket file that nobody serves, as an instance that ended leaves it.
void leave_stale_socket(const std::filesystem::path& path)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// A listener that answers one connection with `answer` and closes it.
class OneShotServer {
public:
    OneShotServer(const std::filesystem::path& path, std::string answer)
    {
        m_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = address_of(path);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd.get(), 4), 0);
        m_thread = std::thread([this, answer = std::move(answer)] {
            Fd connection(::accept(m_fd.get(), nullptr, nullptr));
            char request[5];
            (void)::recv(connection.get(), request, sizeof request, MSG_WAITALL);
            (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    ~OneShotServer() { m_thread.join(); }

private:
    Fd m_fd;
    std::thread m_thread;
};

// Starts listeners and stops them when the test ends: closing the channel ends a listener at
// its next connection.
class InstanceSocket : public ::testing::Test {
protected:
    ~InstanceSocket() override
    {
        for (auto& [path, requests] : m_listeners) {
            requests.close();
            // The connection that wakes the listener; then its socket refuses connections.
            (void)connect_to(path);
            EXPECT_TRUE(eventually([&] { return !connect_to(path, 1s).valid(); })) << path;
        }
    }

    InstanceRequests listen(const std::filesystem::path& path)
    {
        InstanceListen listened = listen_for_instances(path);
        EXPECT_TRUE(listened.requests.has_value()) << std::strerror(listened.error_number);
        if (!listened.requests) return InstanceRequests();
        m_listeners.emplace_back(path, *listened.requests);
        return *listened.requests;
    }

    void adopt(const std::filesystem::path& path, const std::optional<InstanceRequests>& requests)
    {
        if (requests) m_listeners.emplace_back(path, *requests);
    }

    ScratchFolder folder;
    std::filesystem::path socket_path = folder / "org.tovan.test.tester.4317.sock";

private:
    std::vector<std::pair<std::filesystem::path, InstanceRequests>> m_listeners;
};

TEST(SingleInstanceNames, TemporaryFolderPrefersTmpdirThenRuntimeFolder)
{
    using Variables = std::map<std::string, std::string>;
    struct {
        Variables variables;
        std::filesystem::path expected;
    } cases[] = {
        {{{"TMPDIR", "/var/tmp/me"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/var/tmp/me"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000"},
        {{}, "/tmp"},
        {{{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000"},
        {{{"TMPDIR", "/var/tmp/\xff"}}, "/tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(temporary_folder(HostContext::fixed(c.variables, std::nullopt)), c.expected) << c.expected;
    }
}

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

TEST(SingleInstanceNames, SocketPathLeavesOutAnEmptyUser)
{
    EXPECT_EQ(instance_socket_path("/run/user/1000", "org.tovan.test", "devuser1", 5000),
              std::filesystem::path("/run/user/1000/org.tovan.test.devuser1.5000.sock"));
    EXPECT_EQ(instance_socket_path("/tmp", "org.tovan.test", "", 4317),
              std::filesystem::path("/tmp/org.tovan.test.4317.sock"));
}

TEST_F(InstanceSocket, SignalIsAnsweredAndQueuesOneRequest)
{
    InstanceRequests requests = listen(socket_path);
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::HandedOver);
    EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
    EXPECT_FALSE(requests.try_receive().has_value());
}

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
        ASSERT_EQ(::send(client.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        if (c.answer.empty()) ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(read_until_closed(client.get()), c.answer) << c.sent;
    }
    // Only the last exchange queued a request.
    EXPECT_TRUE(requests.receive_for(real_wait_limit).has_value());
    EXPECT_FALSE(requests.try_receive().has_value());
}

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

TEST_F(InstanceSocket, SignalWithoutARunningInstance)
{
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
    EXPECT_EQ(signal_running_instance(folder / std::string(120, 's')), InstanceSignal::NobodyListens);
    leave_stale_socket(socket_path);
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
}

TEST_F(InstanceSocket, SignalWithAFailedExchange)
{
    for (std::string answer : {"no\n", "ok", ""}) {
        auto path = folder / "bad.sock";
        {
            OneShotServer server(path, answer);
            EXPECT_EQ(signal_running_instance(path), InstanceSignal::ExchangeFailed) << answer;
        }
        std::filesystem::remove(path);
    }
}

TEST_F(InstanceSocket, ListeningOnATakenPathReportsAddressInUse)
{
    leave_stale_socket(socket_path);
    InstanceListen listened = listen_for_instances(socket_path);
    EXPECT_FALSE(listened.requests.has_value());
    EXPECT_TRUE(listened.address_in_use());
}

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

TEST_F(InstanceSocket, ClaimHandsOverToTheRunningInstance)
{
    InstanceRequests running = listen(socket_path);
    ManualClock clock;
    InstanceClaim claim = claim_single_instance(socket_path, clock);
    EXPECT_TRUE(claim.handed_over);
    EXPECT_FALSE(claim.requests.has_value());
    EXPECT_TRUE(running.receive_for(real_wait_limit).has_value());
}

TEST_F(InstanceSocket, StaleSocketIsReplacedAfterTwoHundredMilliseconds)
{
    leave_stale_socket(socket_path);
    ManualClock clock;
    std::optional<InstanceClaim> claim;
    std::thread start([&] { claim = claim_single_instance(socket_path, clock); });

    ASSERT_TRUE(clock.wait_for_sleepers(1, real_wait_limit));
    // Waiting: the stale file is still there and nobody serves it.
    EXPECT_EQ(signal_running_instance(socket_path), InstanceSignal::NobodyListens);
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
    struct Start {
        Process process;
        std::filesystem::path output;
    };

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
    Start& start(std::vector<std::string> arguments = {})
    {
        auto output = folder / ("output-" + std::to_string(m_starts.size()));
        auto file = open_for_writing(output);
        EXPECT_TRUE(file.ok());
        ProcessOptions options;
        options.program = TOVAN_INSTANCE_HELPER;
        options.arguments = std::move(arguments);
        options.environment = {
            EnvironmentChange::set("TMPDIR", folder.path().string()),
            EnvironmentChange::set("USER", "tester"),
            EnvironmentChange::remove("QMP_FLAG_LOCAL_DESKTOP_SHELL"),
            EnvironmentChange::remove("QMP_DESKTOP_SHELL_PORT"),
        };
        options.input = StandardInput::Pipe;
        options.output = &*file;
        auto process = Process::spawn(options);
        EXPECT_TRUE(process.ok()) << (process.ok() ? "" : process.error());
        m_starts.push_back(Start{std::move(process).value(), output});
        return m_starts.back();
    }

    static std::string output_of(const Start& start)
    {
        auto text = read_file(start.output);
        return text ? *text : "";
    }

    static bool says(const Start& start, const std::string& line)
    {
        return output_of(start).find(line + "\n") != std::string::npos;
    }

    // Waits for the helper to end; its exit code.
    static std::optional<int> exit_code(Start& start)
    {
        auto ended = start.process.wait_until(std::chrono::steady_clock::now() + real_wait_limit);
        if (!ended || !*ended) return std::nullopt;
        return (*ended)->code();
    }

    ScratchFolder folder;
    std::filesystem::path action_file = desktop_action_file_path(folder.path(), test_identifier, 4317);

private:
    // A deque keeps the references that start() hands out valid.
    std::deque<Start> m_starts;
};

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

TEST_F(InstanceProcesses, SecondStartWithoutActionAsksToShow)
{
    Start& first = start();
    ASSERT_TRUE(eventually([&] { return says(first, "listening"); })) << output_of(first);
    Start& second = start({"--tovan-action=Quick"});
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_TRUE(eventually([&] { return says(first, "request show"); })) << output_of(first);
}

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

// Ten starts at once, with and without a socket file left by an instance that ended: exactly
// one keeps running, and each of the others reached it.
TEST_F(InstanceProcesses, TenSimultaneousStartsLeaveOneInstance)
{
    constexpr std::size_t starts = 10;
    for (bool stale : {false, true}) {
        auto socket_path = instance_socket_path(folder.path(), test_identifier, "tester", 4317);
        std::filesystem::remove(socket_path);
        if (stale) leave_stale_socket(socket_path);

        std::vector<Start*> started;
        for (std::size_t i = 0; i < starts; ++i) started.push_back(&start());
        ASSERT_TRUE(eventually([&] {
            return std::all_of(started.begin(), started.end(),
                               [](Start* s) { return says(*s, "listening") || says(*s, "handed-over"); });
        }));
        std::vector<Start*> running;
        for (Start* s : started) {
            if (says(*s, "listening")) running.push_back(s);
            else EXPECT_EQ(exit_code(*s), 0);
        }
        ASSERT_EQ(running.size(), 1u) << (stale ? "with" : "without") << " a stale socket";
        Start& instance = *running.front();
        EXPECT_TRUE(eventually([&] {
            std::string text = output_of(instance);
            std::size_t requests = 0;
            for (auto at = text.find("request show"); at != std::string::npos; at = text.find("request show", at + 1))
                ++requests;
            return requests == starts - 1;
        })) << output_of(instance);
        EXPECT_EQ(output_of(instance).find("alone"), std::string::npos);
        instance.process.take_stdin();
        EXPECT_EQ(exit_code(instance), 0);
    }
}

} // namespace
} // namespace tovan

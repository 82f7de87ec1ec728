// The real program with the desktop services of decisions and notifications: a notification
// server on a private session bus and a polkit authority on a private system bus (small fakes
// that record what they are asked), driven through the stand-in Studio's command queue and its
// decision checks.

#include "shell_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "../framework/gtk/gtk_test_support.h"
#include "base/fd.h"
#include "base/file.h"

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 20s;

std::string source_file(const std::string& relative)
{
    const char* root = std::getenv("TOVAN_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

// JSON lines a fake service wrote.
std::vector<nlohmann::json> records(const std::filesystem::path& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded()) lines.push_back(value);
    }
    return lines;
}

// A private D-Bus bus that knows no services, with a fake service on it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << (folder / "socket").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        ProcessOptions options;
        options.program = "dbus-daemon";
        options.arguments = {"--nofork", "--config-file=" + (folder / "bus.conf").string()};
        Result<Process> daemon = Process::spawn(options);
        if (!daemon) {
            ADD_FAILURE() << daemon.error();
            return;
        }
        m_daemon.emplace(std::move(daemon).value());
        if (!wait_for([&] { return std::filesystem::exists(folder / "socket"); }, 10s))
            ADD_FAILURE() << "the private bus did not start";
    }
    ~PrivateBus()
    {
        if (m_service) kill_and_reap(*m_service);
        if (m_daemon) kill_and_reap(*m_daemon);
    }

    std::string address() const { return "unix:path=" + (m_folder / "socket").string(); }
    std::filesystem::path record() const { return m_folder / "record.jsonl"; }

    // Starts the fake service on the bus and waits until it owns its name.
    void start_service(const std::vector<std::string>& arguments)
    {
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = {source_file("tests/e2e/fake_desktop_services.py")};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.arguments.insert(options.arguments.begin() + 2, record().string());
        options.environment = {EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", address())};
        Result<Process> service = Process::spawn(options);
        ASSERT_TRUE(service) << service.error();
        m_service.emplace(std::move(service).value());
        ASSERT_TRUE(wait_for([&] { return ready_lines() > m_started; }, 20s)) << "the fake service did not start";
        m_started = ready_lines();
    }

    void stop_service()
    {
        if (m_service) kill_and_reap(*m_service);
        m_service.reset();
    }

private:
    std::size_t ready_lines() const
    {
        std::size_t count = 0;
        for (const nlohmann::json& line : records(record())) count += line.contains("ready");
        return count;
    }

    std::size_t m_started = 0;
    std::filesystem::path m_folder;
    std::optional<Process> m_daemon;
    std::optional<Process> m_service;
};

class DecisionsRoad : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start_shell()
    {
        session_bus.start_service({"notifications"});
        system_bus.start_service({"polkit", "yes"});
        Result<Process> started =
            session.start({}, {EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", session_bus.address()),
                               EnvironmentChange::set("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address())});
        ASSERT_TRUE(started) << started.error();
        shell.emplace(std::move(started).value());
        nlohmann::json log;
        bool ready = wait_for(
            [&] {
                Result<nlohmann::json> answer = standin_log(session.port());
                if (answer) log = *answer;
                if (!answer) return false;
                for (const nlohmann::json& page : log["ready"])
                    if (page == "/") return true;
                return false;
            },
            start_limit, 200ms);
        ASSERT_TRUE(ready) << "the Studio's page did not get ready: " << log.dump() << "\n" << session.output();
        studio_pid = log["pid"].get<pid_t>();
    }

    // Queues the command for the Studio's main page and answers its outcome.
    nlohmann::json invoke(const std::string& command, nlohmann::json args = nlohmann::json::object())
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), "/", command, args, answer_limit);
        EXPECT_TRUE(outcome) << command << " was not answered: " << (outcome ? "" : outcome.error()) << "\n"
                             << session.output();
        return outcome ? *outcome : nlohmann::json();
    }

    std::vector<nlohmann::json> notifications()
    {
        std::vector<nlohmann::json> shown;
        for (nlohmann::json& line : records(session_bus.record()))
            if (line.contains("summary")) shown.push_back(std::move(line));
        return shown;
    }

    // The server reports a click on the button `key` of notification `id`.
    void click(std::uint32_t id, const std::string& key)
    {
        Result<test::ProgramRun> sent = test::run_program(
            {"dbus-send", "--bus=" + session_bus.address(), "--type=method_call", "--print-reply",
             "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
             "app.tovan.TestNotifications.Invoke", "uint32:" + std::to_string(id), "string:" + key},
            10s);
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_EQ(sent->exit_status, 0);
    }

    bool page_called(const nlohmann::json& call)
    {
        return wait_for(
            [&] {
                Result<nlohmann::json> log = standin_log(session.port());
                if (!log) return false;
                for (const nlohmann::json& made : (*log)["calls"])
                    if (made == call) return true;
                return false;
            },
            answer_limit, 100ms);
    }

    ShellSession session;
    PrivateBus session_bus{session.folder() / "session-bus"};
    PrivateBus system_bus{session.folder() / "system-bus"};
    std::optional<Process> shell;
    pid_t studio_pid = 0;
};

TEST_F(DecisionsRoad, NotificationsButtonsAndDecisionChecks)
{
    start_shell();
    if (HasFatalFailure()) return;

    nlohmann::json enabled = invoke("tovan_notify_enable");
    EXPECT_EQ(enabled["value"], "on") << enabled.dump();

    nlohmann::json shown = invoke("tovan_notify", {{"title", "  Build\n done "}, {"body", "All\ttests   passed"}});
    EXPECT_EQ(shown["value"], true) << shown.dump();
    ASSERT_FALSE(notifications().empty());
    EXPECT_EQ(notifications().back()["summary"], "Build done");
    EXPECT_EQ(notifications().back()["body"], "All tests passed");

    // A decision notification's buttons answer the page.
    struct Case {
        std::string request;
        std::string key;
        std::string word;
    } cases[] = {{"request-1", "tovan-allow-once", "allow-once"}, {"request-2", "tovan-deny", "cancelled"}};
    for (const Case& c : cases) {
        nlohmann::json posted = invoke("tovan_notify_decision",
                                       {{"taskId", "task-1"}, {"requestId", c.request}, {"title", "Allow writing?"},
                                        {"body", "The task wants to write a file."}});
        ASSERT_EQ(posted["value"], true) << posted.dump() << "\n" << session.output();
        nlohmann::json notification = notifications().back();
        EXPECT_EQ(notification["summary"], "Allow writing?");
        EXPECT_EQ(notification["actions"], nlohmann::json::array({"default", "Open", "tovan-deny", "Deny",
                                                                   "tovan-allow-once", "Allow once"}));
        click(notification["id"].get<std::uint32_t>(), c.key);
        EXPECT_TRUE(page_called({{"page", "/"}, {"name", "tovanToastDecision"}, {"args", {"task-1", c.request, c.word}}}))
            << c.key << " did not reach the page\n" << session.output();
    }

    // A decision check that the Studio hands out through the wait reaches the authority, and its
    // proof verifies in the Studio.
    nlohmann::json state = invoke("tovan_confirm_state");
    EXPECT_EQ(state["value"], (nlohmann::json{{"enabled", false}, {"method", "password"}, {"platform", "macos"}}));
    Result<nlohmann::json> check = standin_post(session.port(), "/standin/confirm/check", "{}");
    ASSERT_TRUE(check) << check.error();
    nlohmann::json answers;
    bool answered = wait_for(
        [&] {
            Result<nlohmann::json> log = standin_get(session.port(), "/standin/confirm/log");
            if (log) answers = (*log)["answers"];
            return log && !answers.empty();
        },
        answer_limit, 100ms);
    ASSERT_TRUE(answered) << "no answer to the check\n" << session.output();
    EXPECT_EQ(answers[0]["nonce"], (*check)["nonce"]);
    EXPECT_EQ(answers[0]["kind"], "proof");
    EXPECT_EQ(answers[0]["method"], "password");
    EXPECT_EQ(answers[0]["verified"], true) << answers.dump();
    bool asked = false;
    for (const nlohmann::json& line : records(system_bus.record())) {
        if (!line.contains("action")) continue;
        asked = true;
        EXPECT_EQ(line["action"], "app.tovan.desktop.confirm-decision");
        // The authority takes the reason as a detail only from a trusted caller (root), and
        // refuses a check whose details an ordinary user sent, so only root sends it.
        if (::geteuid() == 0)
            EXPECT_EQ(line["details"].value("reason", ""), "confirm \u201cConfirm this Tovan decision\u201d") << line.dump();
        else
            EXPECT_FALSE(line["details"].contains("reason")) << line.dump();
        EXPECT_EQ(line["flags"], 1);
    }
    EXPECT_TRUE(asked) << "the authority was never asked";

    // A prompt the user dismisses answers the signed outcome "cancelled".
    system_bus.stop_service();
    system_bus.start_service({"polkit", "dismissed"});
    Result<nlohmann::json> dismissed = standin_post(session.port(), "/standin/confirm/check", "{}");
    ASSERT_TRUE(dismissed) << dismissed.error();
    answered = wait_for(
        [&] {
            Result<nlohmann::json> log = standin_get(session.port(), "/standin/confirm/log");
            if (log) answers = (*log)["answers"];
            return log && answers.size() >= 2;
        },
        answer_limit, 100ms);
    ASSERT_TRUE(answered) << "no answer to the second check\n" << session.output();
    EXPECT_EQ(answers[1]["nonce"], (*dismissed)["nonce"]);
    EXPECT_EQ(answers[1]["kind"], "outcome");
    EXPECT_EQ(answers[1]["outcome"], "cancelled");
    EXPECT_EQ(answers[1]["verified"], true) << answers.dump();

    // Without a notification server, a plain notification is not shown.
    session_bus.stop_service();
    nlohmann::json unshown = invoke("tovan_notify", {{"title", "t"}, {"body", "b"}});
    EXPECT_EQ(unshown["value"], false) << unshown.dump();
}

} // namespace
} // namespace tovan::e2e

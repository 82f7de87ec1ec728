// The real program with the desktop services of decisions and notifications: a notification
// server on a private session bus and a polkit authority on a private system bus (small fakes
// that record what they are asked), driven through the stand-in Studio's command queue and its
// decision checks.

#include "shell_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "../framework/gtk/gtk_test_support.h"
#include "../platform/linux/fake_services_bus.h"
#include "base/host_context.h"
#include "confirm/confirm_messages.h"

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

// What each private bus offers before the shell starts.
struct Services {
    // Arguments of the notification server that runs on the session bus; none runs without.
    std::optional<std::vector<std::string>> notifications = std::vector<std::string>{"notifications"};
    // Arguments of a notification server the session bus starts on demand.
    std::optional<std::vector<std::string>> startable_notifications;
    // The fake authority's answer on the system bus.
    std::string polkit = "yes";
};

class DecisionsRoad : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start_shell(const Services& services = Services())
    {
        if (services.notifications) session_bus.start_service(*services.notifications);
        if (services.startable_notifications)
            session_bus.install_service("org.freedesktop.Notifications", *services.startable_notifications);
        system_bus.start_service({"polkit", services.polkit});
        Result<ShellSession::StudioShell> started =
            session.start_to_main_page({},
                                       {EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", session_bus.address()),
                                        EnvironmentChange::set("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address())},
                                       start_limit);
        ASSERT_TRUE(started) << started.error();
        shell.emplace(std::move(started->shell));
        studio_pid = started->studio_pid;
    }

    // Queues the command for the Studio's main page and answers its outcome.
    nlohmann::json invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                          const std::string& page = "/")
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), page, command, args, answer_limit);
        EXPECT_TRUE(outcome) << command << " was not answered: " << (outcome ? "" : outcome.error()) << "\n"
                             << session.output();
        return outcome ? *outcome : nlohmann::json();
    }

    std::vector<nlohmann::json> notifications()
    {
        std::vector<nlohmann::json> shown;
        for (nlohmann::json& line : session_bus.records())
            if (line.contains("summary")) shown.push_back(std::move(line));
        return shown;
    }

    // The server reports a click on the button `key` of notification `id`.
    void click(std::uint32_t id, const std::string& key)
    {
        Result<test::ProgramRun> sent =
            test::run_program({"dbus-send", "--bus=" + session_bus.address(), "--type=method_call", "--print-reply",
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

    // Posts a decision notification and clicks `key` on it; the page must get the toast `word`.
    void decision_notification_answers(const std::string& request, const std::string& key, const std::string& word)
    {
        nlohmann::json posted = invoke("tovan_notify_decision", {{"taskId", "task-1"},
                                                                 {"requestId", request},
                                                                 {"title", "Allow writing?"},
                                                                 {"body", "The task wants to write a file."}});
        ASSERT_EQ(posted["value"], true) << posted.dump() << "\n" << session.output();
        ASSERT_FALSE(notifications().empty());
        nlohmann::json notification = notifications().back();
        EXPECT_EQ(notification["summary"], "Allow writing?");
        EXPECT_EQ(notification["actions"],
                  nlohmann::json::array({"default", "Open", "tovan-deny", "Deny", "tovan-allow-once", "Allow once"}));
        click(notification["id"].get<std::uint32_t>(), key);
        EXPECT_TRUE(page_called({{"page", "/"}, {"name", "tovanToastDecision"}, {"args", {"task-1", request, word}}}))
            << key << " did not reach the page\n"
            << session.output();
    }

    // Queues a decision check in the stand-in, whose wait hands it to the shell; answers the
    // check and the Studio's record of the shell's answer to it.
    std::pair<nlohmann::json, nlohmann::json> studio_check()
    {
        Result<nlohmann::json> check = standin_post(session.port(), "/standin/confirm/check", "{}");
        EXPECT_TRUE(check) << check.error();
        if (!check) return {};
        nlohmann::json answer;
        bool answered = wait_for(
            [&] {
                Result<nlohmann::json> log = standin_get(session.port(), "/standin/confirm/log");
                if (!log) return false;
                for (const nlohmann::json& entry : (*log)["answers"])
                    if (entry["nonce"] == (*check)["nonce"]) answer = entry;
                return !answer.is_null();
            },
            answer_limit, 100ms);
        EXPECT_TRUE(answered) << "no answer to the check\n" << session.output();
        return {*check, answer};
    }

    void restart_authority(const std::string& answer)
    {
        system_bus.stop_service();
        system_bus.start_service({"polkit", answer});
    }

    ShellSession session;
    const std::string services_script = source_file("tests/e2e/fake_desktop_services.py");
    testing::FakeServicesBus session_bus{session.folder() / "session-bus", services_script};
    testing::FakeServicesBus system_bus{session.folder() / "system-bus", services_script};
    std::optional<Process> shell;
    pid_t studio_pid = 0;
};

TEST_F(DecisionsRoad, NotificationsButtonsAndDecisionChecks)
{
    // The server reads markup in bodies, as most desktops' servers do.
    Services services;
    services.notifications = std::vector<std::string>{"notifications", "markup"};
    start_shell(services);
    if (HasFatalFailure()) return;

    nlohmann::json enabled = invoke("tovan_notify_enable");
    EXPECT_EQ(enabled["value"], "on") << enabled.dump();

    nlohmann::json shown = invoke("tovan_notify", {{"title", "  Build\n done "}, {"body", "All\ttests   passed"}});
    EXPECT_EQ(shown["value"], true) << shown.dump();
    ASSERT_FALSE(notifications().empty());
    EXPECT_EQ(notifications().back()["summary"], "Build done");
    EXPECT_EQ(notifications().back()["body"], "All tests passed");

    // The page's text is what the user sees, character for character: the body reaches the
    // server escaped as markup, the summary (never markup) as it stands.
    const std::string markup = "Open <a href=file:///etc/passwd>this</a> & <img src=http://127.0.0.1:9/p.png>";
    const std::string escaped =
        "Open &lt;a href=file:///etc/passwd&gt;this&lt;/a&gt; &amp; &lt;img src=http://127.0.0.1:9/p.png&gt;";
    shown = invoke("tovan_notify", {{"title", "A <b>bold</b> & title"}, {"body", markup}});
    EXPECT_EQ(shown["value"], true) << shown.dump();
    EXPECT_EQ(notifications().back()["summary"], "A <b>bold</b> & title");
    EXPECT_EQ(notifications().back()["body"], escaped);
    nlohmann::json posted =
        invoke("tovan_notify_decision",
               {{"taskId", "task-1"}, {"requestId", "markup"}, {"title", "Allow <i>this</i>?"}, {"body", markup}});
    EXPECT_EQ(posted["value"], true) << posted.dump();
    EXPECT_EQ(notifications().back()["summary"], "Allow <i>this</i>?");
    EXPECT_EQ(notifications().back()["body"], escaped);

    // A decision notification's buttons answer the page.
    decision_notification_answers("request-1", "tovan-allow-once", "allow-once");
    decision_notification_answers("request-2", "tovan-deny", "cancelled");

    // A decision check that the Studio hands out through the wait reaches the authority, and its
    // proof verifies in the Studio.
    nlohmann::json state = invoke("tovan_confirm_state");
    EXPECT_EQ(state["value"], (nlohmann::json{{"enabled", false}, {"method", "password"}, {"platform", "macos"}}));
    auto [check, answer] = studio_check();
    EXPECT_EQ(answer["kind"], "proof");
    EXPECT_EQ(answer["method"], "password");
    EXPECT_EQ(answer["verified"], true) << answer.dump();
    bool asked = false;
    for (const nlohmann::json& line : system_bus.records()) {
        if (!line.contains("action")) continue;
        asked = true;
        EXPECT_EQ(line["action"], "app.tovan.desktop.confirm-decision");
        // The authority takes the reason only from root; others see it in the shell's own window.
        if (::geteuid() == 0) {
            EXPECT_EQ(line["details"]["reason"], "confirm \u201cConfirm this Tovan decision\u201d");
        } else {
            EXPECT_TRUE(line["details"].empty()) << line.dump();
        }
        EXPECT_EQ(line["flags"], 1);
    }
    EXPECT_TRUE(asked) << "the authority was never asked";

    // A prompt the user dismisses answers the signed outcome "cancelled".
    restart_authority("dismissed");
    std::tie(check, answer) = studio_check();
    EXPECT_EQ(answer["kind"], "outcome");
    EXPECT_EQ(answer["outcome"], "cancelled");
    EXPECT_EQ(answer["verified"], true) << answer.dump();

    // An authority that answers only after 4 s, one that never answers and one that answers
    // with an error fail the check; nothing passes as "none". Turning confirming off is refused
    // the same way, and the state still names the password check.
    nlohmann::json on = invoke("tovan_confirm_set", {{"enabled", true}});
    EXPECT_EQ(on["value"]["enabled"], true) << on.dump();
    for (const std::string authority : {"slow", "silent", "error"}) {
        restart_authority(authority);
        std::tie(check, answer) = studio_check();
        EXPECT_EQ(answer["kind"], "outcome") << authority << ": " << answer.dump();
        EXPECT_EQ(answer["outcome"], "failed") << authority;
        EXPECT_EQ(answer["verified"], true) << authority << ": " << answer.dump();
        nlohmann::json off = invoke("tovan_confirm_set", {{"enabled", false}});
        EXPECT_EQ(off["ok"], false) << authority << ": " << off.dump();
        EXPECT_EQ(off["error"], "The check didn't pass. It is still on.") << authority;
        state = invoke("tovan_confirm_state");
        EXPECT_EQ(state["value"], (nlohmann::json{{"enabled", true}, {"method", "password"}, {"platform", "macos"}}))
            << authority;
    }

    // Without a notification server, a plain notification is not shown.
    session_bus.stop_service();
    nlohmann::json unshown = invoke("tovan_notify", {{"title", "t"}, {"body", "b"}});
    EXPECT_EQ(unshown["value"], false) << unshown.dump();
}

// Most desktops start their notification server on the first call; the shell counts such a
// server, and sets the decision notifications up when it first answers.
TEST_F(DecisionsRoad, ANotificationServerThatTheBusStartsOnDemandCounts)
{
    Services services;
    services.notifications.reset();
    services.startable_notifications = std::vector<std::string>{"notifications"};
    start_shell(services);
    if (HasFatalFailure()) return;
    EXPECT_EQ(invoke("tovan_notify_state")["value"], "on");
    decision_notification_answers("request-1", "tovan-allow-once", "allow-once");
}

TEST_F(DecisionsRoad, ANotificationServerThatStartsAfterTheShellCounts)
{
    Services services;
    services.notifications.reset();
    start_shell(services);
    if (HasFatalFailure()) return;
    EXPECT_EQ(
        invoke("tovan_notify_decision", {{"taskId", "t"}, {"requestId", "r"}, {"title", "x"}, {"body", "y"}})["value"],
        false);
    session_bus.start_service({"notifications"});
    EXPECT_EQ(invoke("tovan_notify_state")["value"], "on");
    decision_notification_answers("request-1", "tovan-deny", "cancelled");
}

// The keys of every reply and page-function argument whose order is fixed, as the pages
// receive them; keys that may be left out are left out in place.
struct KeyOrder {
    std::vector<std::string> keys;
    std::vector<std::string> optional = {};
};

const KeyOrder PANEL_SHORTCUT{{"shortcut", "label", "registered", "error"}, {"error"}};
const KeyOrder CONFIRM_STATE{{"enabled", "method", "platform"}};
const KeyOrder DECISION_PROOF{{"proof", "method"}};
const KeyOrder VOICE_STATE{{"stt", "recognizer", "modelMb", "modelReady", "modelPct", "whisper", "voice", "voiceMb",
                            "voicePct", "tts", "shortcut", "shortcutReady", "engine"}};
const KeyOrder UPDATE_SNAPSHOT{{"state", "current", "version", "notes", "downloaded", "total", "error", "justUpdated",
                                "later", "note", "downloadPage"}};
const KeyOrder VOICE_EVENT{{"kind", "text", "send", "source", "code", "pct"}, {"text", "code", "pct"}};

// Empty when the object's keys are those of `order`, in its order.
std::string order_mismatch(const nlohmann::ordered_json& value, const KeyOrder& order)
{
    if (!value.is_object()) return "not an object: " + value.dump();
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    std::vector<std::string> expected;
    for (const std::string& key : order.keys) {
        bool optional = std::find(order.optional.begin(), order.optional.end(), key) != order.optional.end();
        if (!optional || value.contains(key)) expected.push_back(key);
    }
    if (keys == expected) return "";
    return "keys in the order " + nlohmann::json(keys).dump() + ", not " + nlohmann::json(expected).dump();
}

TEST_F(DecisionsRoad, RepliesAndPageArgumentsKeepTheirKeyOrder)
{
    start_shell();
    if (HasFatalFailure()) return;
    // The panel's page receives the shortcut too, once the panel is built.
    Result<Process> quick = session.start({"--tovan-action=quick"});
    ASSERT_TRUE(quick) << quick.error();
    ASSERT_TRUE(wait_for_exit(*quick, 20s));
    ASSERT_TRUE(wait_for_page(session.port(), "/panel", answer_limit)) << session.output();

    // A decision challenge signed with the Studio's key, for the page to have checked.
    std::optional<ConfirmKey> key = derive_confirm_key(
        HostContext::fixed({{"QMP_DATA_DIR", (session.folder() / "data").string()}}, std::nullopt), session.port());
    ASSERT_TRUE(key) << "no identity file of the stand-in";
    nlohmann::json challenge = {
        {"v", 1}, {"nonce", "n-1"}, {"taskId", "task-1"}, {"requestId", "r-1"}, {"decision", "allow-once"}, {"exp", 0}};
    challenge["exp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + 120s)
                           .count();
    std::string text = challenge.dump();
    std::string payload;
    for (unsigned char c : text) {
        const char* digits = "0123456789abcdef";
        payload += digits[c >> 4];
        payload += digits[c & 15];
    }
    std::string mac = sign_message(*key, {CHALLENGE_LABEL, payload});

    struct Reply {
        std::string page;
        std::string command;
        nlohmann::json args;
        const KeyOrder& order;
    } replies[] = {
        {"/", "tovan_shortcut_state", nlohmann::json::object(), PANEL_SHORTCUT},
        {"/panel", "tovan_shortcut_state", nlohmann::json::object(), PANEL_SHORTCUT},
        {"/", "tovan_shortcut_set", {{"shortcut", "Ctrl+Alt+P"}}, PANEL_SHORTCUT},
        {"/", "tovan_confirm_state", nlohmann::json::object(), CONFIRM_STATE},
        {"/", "tovan_confirm_set", {{"enabled", true}}, CONFIRM_STATE},
        {"/", "tovan_confirm_decision", {{"payload", payload}, {"mac", mac}}, DECISION_PROOF},
        {"/", "tovan_voice_state", nlohmann::json::object(), VOICE_STATE},
        {"/", "tovan_update_state", nlohmann::json::object(), UPDATE_SNAPSHOT},
        {"/", "tovan_update_later", nlohmann::json::object(), UPDATE_SNAPSHOT},
    };
    std::vector<std::int64_t> ids;
    for (const Reply& r : replies) {
        Result<std::int64_t> id = standin_invoke(session.port(), r.page, r.command, r.args);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(standin_outcome(session.port(), *id, answer_limit)) << r.command << "\n" << session.output();
        ids.push_back(*id);
    }
    // A voice event, whatever this machine's microphone allows: a dictation's start or error,
    // then its end.
    ASSERT_TRUE(standin_outcome(
        session.port(), *standin_invoke(session.port(), "/", "tovan_voice_start", {{"lang", "en-US"}}), answer_limit));
    ASSERT_TRUE(
        standin_outcome(session.port(), *standin_invoke(session.port(), "/", "tovan_voice_cancel", {}), answer_limit));

    nlohmann::ordered_json log;
    ASSERT_TRUE(wait_for(
        [&] {
            Result<nlohmann::ordered_json> read = standin_log_in_order(session.port());
            if (read) log = *read;
            bool panel_told = false;
            bool voice_told = false;
            for (const auto& call : log["calls"]) {
                panel_told = panel_told || call["name"] == "tovanPanelShortcut";
                voice_told = voice_told || call["name"] == "tovanVoiceHeard";
            }
            return panel_told && voice_told;
        },
        answer_limit))
        << "the page functions were not called: " << log.dump();

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Reply& r = replies[i];
        for (const auto& result : log["results"]) {
            if (result["id"] != ids[i]) continue;
            ASSERT_EQ(result["ok"], true) << r.command << ": " << result.dump();
            EXPECT_EQ(order_mismatch(result["value"], r.order), "") << r.page << " " << r.command;
        }
    }
    struct PageFunction {
        std::string name;
        const KeyOrder& order;
    } functions[] = {{"tovanPanelShortcut", PANEL_SHORTCUT}, {"tovanVoiceHeard", VOICE_EVENT}};
    for (const PageFunction& f : functions) {
        for (const auto& call : log["calls"]) {
            if (call["name"] == f.name) {
                EXPECT_EQ(order_mismatch(call["args"][0], f.order), "") << f.name;
            }
        }
    }
}

} // namespace
} // namespace tovan::e2e

// Voice in the real program, from the Studio's page: the state report against a private sound
// server and without one, and a dictation of flite speech fed into the server's pipe source
// whose events reach the page, started and stopped by the page's commands or by holding the
// panel shortcut (push-to-talk, the key pressed and released by xdotool, or on a Wayland desktop
// by the desktop portal), also when the page changes the shortcut while it is held.

#include "shell_session.h"
#include "wayland_desktop.h"

#include "../framework/gtk/gtk_test_support.h"
#include "../voice/private_sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
using sound_testing::PrivateSoundServer;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 30s;
constexpr auto dictation_limit = 60s;
constexpr std::string_view SENTENCE = "please send a message to my friend";

class VoiceRoad : public ::testing::Test {
public:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        if (!sound_testing::sound_tools_installed()) GTEST_SKIP() << "pulseaudio, flite and sox are not installed";
    }

    void TearDown() override
    {
        // A failure between the key's press and release must not leave it down for later tests.
        if (shortcut_held) (void)xdotool({"keyup", "ctrl+alt+z"});
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start_shell(const std::vector<EnvironmentChange>& extra)
    {
        Result<ShellSession::StudioShell> run = session.start_to_main_page({}, extra, start_limit);
        ASSERT_TRUE(run) << run.error();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    nlohmann::json answer(std::string_view command, const nlohmann::json& args)
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), "/", command, args, answer_limit);
        EXPECT_TRUE(outcome) << outcome.error() << "\nthe shell said:\n" << session.output();
        if (!outcome) return nullptr;
        EXPECT_EQ((*outcome)["ok"], true) << outcome->dump();
        return (*outcome)["value"];
    }

    // The voice events the main page received so far, in order.
    std::vector<nlohmann::json> heard()
    {
        std::vector<nlohmann::json> events;
        Result<nlohmann::json> log = standin_log(session.port());
        if (!log) return events;
        for (const nlohmann::json& call : (*log)["calls"]) {
            if (call["page"] == "/" && call["name"] == "tovanVoiceHeard" && !call["args"].empty())
                events.push_back(call["args"][0]);
        }
        return events;
    }

    // Waits until the page received an event for which `wanted` holds; answers it.
    std::optional<nlohmann::json> wait_for_heard(const std::function<bool(const nlohmann::json&)>& wanted,
                                                 std::chrono::milliseconds limit)
    {
        std::optional<nlohmann::json> found;
        wait_for(
            [&] {
                for (const nlohmann::json& event : heard()) {
                    if (wanted(event)) found = event;
                }
                return found.has_value();
            },
            limit, 200ms);
        return found;
    }

    ShellSession session;
    // Declared after the session, whose folders it uses, and before the shell, which uses it.
    std::optional<WaylandDesktop> desktop;
    std::optional<Process> shell;
    pid_t studio_pid = 0;
    bool shortcut_held = false;
};

bool kind_is(const nlohmann::json& event, std::string_view kind)
{
    return event.is_object() && event.value("kind", "") == kind;
}

// How a dictation is started and ended, and the source its events name.
struct DictationDriver {
    std::string_view source;
    std::function<void(VoiceRoad&)> start;
    std::function<void(VoiceRoad&)> stop;
};

// Starts the shell on a private sound server (with `environment` besides), starts a dictation,
// feeds the sentence once the page heard "start", waits for the live text to reach the last word,
// ends the dictation and expects the whole sentence in "done".
void dictate_sentence(VoiceRoad& road, const DictationDriver& driver, std::vector<EnvironmentChange> environment = {})
{
    Result<PrivateSoundServer> server = PrivateSoundServer::start(road.session.folder() / "sound");
    ASSERT_TRUE(server) << server.error();
    Result<std::string> speech = sound_testing::flite_speech(SENTENCE, road.session.folder());
    ASSERT_TRUE(speech) << speech.error();
    environment.push_back(EnvironmentChange::set("PULSE_SERVER", server->address()));
    ASSERT_NO_FATAL_FAILURE(road.start_shell(environment));

    EXPECT_EQ(road.answer("tovan_voice_config", {{"lang", "en-IN"}, {"ready", true}}), true);
    nlohmann::json state = road.answer("tovan_voice_state", nlohmann::json::object());
    EXPECT_EQ(state["stt"], "ready") << state.dump();

    driver.start(road);
    std::optional<nlohmann::json> start =
        road.wait_for_heard([](const nlohmann::json& event) { return kind_is(event, "start"); }, answer_limit);
    ASSERT_TRUE(start) << "no start event; the shell said:\n" << road.session.output();
    EXPECT_EQ(*start, (nlohmann::json{{"kind", "start"}, {"send", false}, {"source", driver.source}}));

    Status fed = server->feed(*speech);
    ASSERT_TRUE(fed) << fed.error();
    std::optional<nlohmann::json> live = road.wait_for_heard(
        [](const nlohmann::json& event) {
            return kind_is(event, "live") && event.value("text", "").find("friend") != std::string::npos;
        },
        dictation_limit);
    EXPECT_TRUE(live) << "no live event with the last word; the page heard:\n"
                      << nlohmann::json(road.heard()).dump() << "\nthe shell said:\n"
                      << road.session.output();

    driver.stop(road);
    std::optional<nlohmann::json> done =
        road.wait_for_heard([](const nlohmann::json& event) { return kind_is(event, "done"); }, dictation_limit);
    ASSERT_TRUE(done) << "no done event; the page heard:\n" << nlohmann::json(road.heard()).dump();
    EXPECT_EQ(*done, (nlohmann::json{{"kind", "done"}, {"text", SENTENCE}, {"send", true}, {"source", driver.source}}));
}

TEST_F(VoiceRoad, DictationByThePageCommandsReachesThePage)
{
    dictate_sentence(*this, {"button",
                             [](VoiceRoad& road) {
                                 EXPECT_EQ(road.answer("tovan_voice_start", {{"lang", "en-IN"}}), true);
                             },
                             [](VoiceRoad& road) {
                                 EXPECT_EQ(road.answer("tovan_voice_stop", {{"send", true}}), true);
                             }});
}

void hold_panel_shortcut(VoiceRoad& road)
{
    road.shortcut_held = true;
    Status down = xdotool({"keydown", "ctrl+alt+z"});
    ASSERT_TRUE(down) << down.error();
}

// Push-to-talk: the key goes down before the speech and comes up after the last word, a hold
// (longer than 300 ms), so the release sends.
TEST_F(VoiceRoad, HoldingThePanelShortcutDictatesAndTheReleaseSends)
{
    if (on_wayland()) GTEST_SKIP() << no_global_keys;
    dictate_sentence(*this, {"shortcut", hold_panel_shortcut, [](VoiceRoad& road) {
                                 Status up = xdotool({"keyup", "ctrl+alt+z"});
                                 ASSERT_TRUE(up) << up.error();
                                 road.shortcut_held = false;
                             }});
}

std::size_t count_kind(const std::vector<nlohmann::json>& events, std::string_view kind)
{
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const nlohmann::json& event) { return kind_is(event, kind); }));
}

// The sound server stops while an answer is spoken and while a dictation listens: each ends at
// once, and once a server runs again at the same address the next answer and dictation work.
TEST_F(VoiceRoad, ASoundServerThatGoesAwayEndsSpeechAndDictationAtOnceAndTheNextRequestsWork)
{
    const std::filesystem::path sound = session.folder() / "sound";
    Result<PrivateSoundServer> started = PrivateSoundServer::start(sound);
    ASSERT_TRUE(started) << started.error();
    std::optional<PrivateSoundServer> server(std::move(started).value());
    auto restart = [&] {
        server.reset();
        Result<PrivateSoundServer> again = PrivateSoundServer::start(sound);
        ASSERT_TRUE(again) << again.error();
        server.emplace(std::move(again).value());
        ASSERT_TRUE(wait_for([&] { return answer("tovan_voice_state", nlohmann::json::object())["stt"] == "ready"; },
                             answer_limit))
            << "the shell does not find the server again";
    };
    Result<std::string> speech = sound_testing::flite_speech(SENTENCE, session.folder());
    ASSERT_TRUE(speech) << speech.error();
    ASSERT_NO_FATAL_FAILURE(start_shell({EnvironmentChange::set("PULSE_SERVER", server->address())}));
    EXPECT_EQ(answer("tovan_voice_config", {{"lang", "en-US"}, {"ready", true}}), true);
    auto kinds = [&](std::string_view kind) { return count_kind(heard(), kind); };
    constexpr auto ended_limit = 10s;

    // An answer of about a minute, cut off by the server going away.
    std::string long_answer;
    for (int step = 1; step <= 12; ++step)
        long_answer +=
            "Step " + std::to_string(step) + ". The task read the folder, wrote the summary and checked every link. ";
    EXPECT_EQ(answer("tovan_voice_speak", {{"text", long_answer}, {"lang", "en-US"}}), true);
    ASSERT_TRUE(wait_for([&] { return kinds("speaking") == 1; }, answer_limit)) << session.output();
    server->stop();
    EXPECT_TRUE(wait_for([&] { return kinds("spoken") == 1; }, ended_limit))
        << "the answer was not ended; the page heard:\n"
        << nlohmann::json(heard()).dump() << "\nthe shell said:\n"
        << session.output();

    // A dictation listening when the server goes away ends with its error.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(answer("tovan_voice_start", {{"lang", "en-US"}}), true);
    ASSERT_TRUE(wait_for([&] { return kinds("start") == 1; }, answer_limit)) << session.output();
    server->stop();
    std::optional<nlohmann::json> failed =
        wait_for_heard([](const nlohmann::json& event) { return kind_is(event, "error"); }, ended_limit);
    ASSERT_TRUE(failed) << "the dictation was not ended; the page heard:\n"
                        << nlohmann::json(heard()).dump() << "\nthe shell said:\n"
                        << session.output();
    EXPECT_EQ(*failed, (nlohmann::json{{"kind", "error"},
                                       {"text", "Tovan couldn't hear that. Hold the mic and try again."},
                                       {"send", false},
                                       {"source", "button"},
                                       {"code", "failed"}}));

    // A server again: the next answer is spoken and the next dictation hears its words.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(answer("tovan_voice_speak", {{"text", "Back again."}, {"lang", "en-US"}}), true);
    EXPECT_TRUE(wait_for([&] { return kinds("speaking") == 2 && kinds("spoken") == 2; }, answer_limit))
        << nlohmann::json(heard()).dump();
    EXPECT_EQ(answer("tovan_voice_start", {{"lang", "en-US"}}), true);
    ASSERT_TRUE(wait_for([&] { return kinds("start") == 2; }, answer_limit)) << session.output();
    Status fed = server->feed(*speech);
    ASSERT_TRUE(fed) << fed.error();
    ASSERT_TRUE(wait_for_heard(
        [](const nlohmann::json& event) {
            return kind_is(event, "live") && event.value("text", "").find("friend") != std::string::npos;
        },
        dictation_limit))
        << nlohmann::json(heard()).dump() << "\nthe shell said:\n"
        << session.output();
    EXPECT_EQ(answer("tovan_voice_stop", {{"send", true}}), true);
    std::optional<nlohmann::json> done =
        wait_for_heard([](const nlohmann::json& event) { return kind_is(event, "done"); }, dictation_limit);
    ASSERT_TRUE(done) << nlohmann::json(heard()).dump();
    EXPECT_EQ(*done, (nlohmann::json{{"kind", "done"}, {"text", SENTENCE}, {"send", true}, {"source", "button"}}));
}

// The panel shortcut changed by the page while it is held: its release never comes, yet the
// hold ends when the old key's registration goes, and the dictation sends.
TEST_F(VoiceRoad, APanelShortcutChangedWhileHeldEndsTheDictation)
{
    if (on_wayland()) GTEST_SKIP() << no_global_keys;
    dictate_sentence(*this,
                     {"shortcut", hold_panel_shortcut, [](VoiceRoad& road) {
                          nlohmann::json changed = road.answer("tovan_shortcut_set", {{"shortcut", "ctrl+alt+p"}});
                          EXPECT_EQ(changed.value("shortcut", ""), "Ctrl+Alt+KeyP") << changed.dump();
                      }});
}

// On a Wayland desktop the desktop portal's GlobalShortcuts reports the key: its press starts
// the dictation and its release after the speech sends it.
TEST_F(VoiceRoad, HoldingThePortalsShortcutOnWaylandDictatesAndTheReleaseSends)
{
    if (std::optional<std::string> missing = missing_wayland_tools())
        GTEST_SKIP() << "The Wayland tests need weston and the desktop portal: " << *missing;
    Result<WaylandDesktop> started = WaylandDesktop::start(session.folder() / "runtime", session.folder() / "portal",
                                                           portal_testing::PortalBackend::FakeShortcuts);
    ASSERT_TRUE(started) << started.error();
    desktop.emplace(std::move(started).value());
    dictate_sentence(
        *this,
        {"shortcut",
         [](VoiceRoad& road) {
             // The portal's answer comes on its own time; a press counts once it bound the key.
             ASSERT_TRUE(wait_for(
                 [&] {
                     return road.answer("tovan_shortcut_state", nlohmann::json::object()).value("registered", false);
                 },
                 answer_limit))
                 << road.session.output();
             Status down = road.desktop->portal().press("Ctrl+Alt+KeyZ");
             ASSERT_TRUE(down) << down.error();
         },
         [](VoiceRoad& road) {
             Status up = road.desktop->portal().release("Ctrl+Alt+KeyZ");
             ASSERT_TRUE(up) << up.error();
         }},
        desktop->shell_environment());
}

TEST_F(VoiceRoad, WithoutASoundServerTheStateSaysNoMic)
{
    // The session's own runtime folder holds no server, and the user's server is not named.
    ASSERT_NO_FATAL_FAILURE(start_shell({EnvironmentChange::remove("PULSE_SERVER")}));
    EXPECT_EQ(answer("tovan_voice_config", {{"lang", "en-IN"}, {"ready", true}}), true);
    nlohmann::json state = answer("tovan_voice_state", nlohmann::json::object());
    EXPECT_EQ(state["stt"], "no-mic") << state.dump();
}

} // namespace
} // namespace tovan::e2e

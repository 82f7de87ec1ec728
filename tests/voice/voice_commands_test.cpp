/*
 * Tests the voice page commands through a shell app whose main window shows the Studio page at
 * port 4317. Every command checks its arguments, then refuses any page other than that main page.
 * It also covers language validation, the state report and its shortcut label, and opening the
 * settings pane. Voice events are written into the page as `window.tovanVoiceHeard(...)` scripts,
 * and `heard` reads them back. The tests also check delivery order across threads and the
 * push-to-talk phases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "../main/shell_app.h"
#include "speech_downloads/speech_downloads.h"
#include "voice/voice_commands.h"
#include "fake_dictation_services.h"
#include "../voice_events/voice_fixture.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;
using testing::rejected;
using testing::resolved;

// The same port is given to the page event sink in `SetUp`, so only this origin counts as the
// Studio.
constexpr const char* STUDIO = "http://127.0.0.1:4317/";
constexpr const char* REFUSAL = "Only the Tovan Studio page can use the microphone.";

class VoiceCommands : public testing::ShellApp {
protected:
    void SetUp() override
    {
        // The app must be started before the Voice is managed and fetched from it.
        start();
        // The Voice runs on the manual clock and starts its threads through `threads`, so
        // `TearDown` can join them.
        app().manage<Voice>(VoiceRuntime{&clock, threads.starter()});
        voice = app().try_state<Voice>();
        voice->set_event_sink(make_page_event_sink(app(), 4317));
        show_page("main", STUDIO);
    }
    void TearDown() override
    {
        // The fixture's Voice reference and the application are released before the threads the
        // Voice started are joined.
        voice.reset();
        application.reset();
        threads.join();
    }

    Result<PageReply> studio(const std::string& name, nlohmann::json args = nlohmann::json::object())
    {
        return call("main", STUDIO, name, std::move(args));
    }

    // The events the main page received, as the JSON inside each call.
    std::vector<std::string> heard()
    {
        std::vector<std::string> events;
        // Each event call is this prefix, the JSON, and a closing parenthesis. So
        // `...tovanVoiceHeard({"kind":"start"})` yields `{"kind":"start"}`, cutting the prefix and
        // the final character.
        const std::string prefix = "window.tovanVoiceHeard&&window.tovanVoiceHeard(";
        for (const std::string& script : fake->window("main").scripts)
            if (script.starts_with(prefix))
                events.push_back(script.substr(prefix.size(), script.size() - prefix.size() - 1));
        return events;
    }
    std::vector<std::string> wait_heard(std::size_t count)
    {
        // Pumps the fake event loop until enough events arrive or `real_limit` passes, then
        // returns whatever arrived, so a shortfall shows in the assertion.
        fake->pump_until([&] { return heard().size() >= count; }, real_limit);
        return heard();
    }

    ManualClock clock;
    Threads threads;
    std::shared_ptr<Voice> voice;
};

TEST_F(VoiceCommands, OtherPagesAreRefusedAndArgumentsAreReadFirst)
{
    struct Case {
        std::string name;
        nlohmann::json args;
    } cases[] = {
        {"tovan_voice_start", {{"lang", "en-IN"}}},
        {"tovan_voice_stop", {{"send", true}}},
        {"tovan_voice_config", {{"lang", "en"}, {"ready", true}}},
        {"tovan_voice_settings", nlohmann::json::object()},
        {"tovan_voice_state", nlohmann::json::object()},
        {"tovan_voice_speak", {{"text", "hi"}, {"lang", "en"}}},
        {"tovan_voice_quiet", nlohmann::json::object()},
        {"tovan_voice_cancel", nlohmann::json::object()},
        {"tovan_voice_model_get", nlohmann::json::object()},
        {"tovan_voice_tts_get", nlohmann::json::object()},
    };
    for (const Case& c : cases) {
        // Each command is refused from the right origin on the panel page, and from the main page
        // on another port.
        testing::expect_reply(call("panel", "http://127.0.0.1:4317/panel", c.name, c.args), rejected(REFUSAL));
        testing::expect_reply(call("main", "http://127.0.0.1:4400/", c.name, c.args), rejected(REFUSAL));
    }
    // A stop without `send` from the panel fails on its arguments rather than the page, so
    // arguments are read before the page check.
    testing::expect_reply(
        call("panel", "http://127.0.0.1:4317/panel", "tovan_voice_stop", nlohmann::json::object()),
        rejected(
            "invalid args `send` for command `tovan_voice_stop`: command tovan_voice_stop missing required key send"));
}

TEST_F(VoiceCommands, ConfigStoresValidLanguagesAndKeepsTheWhisperFlag)
{
    // A lowercase region is refused and the settings stay at their defaults.
    testing::expect_reply(studio("tovan_voice_config", {{"lang", "en-in"}, {"ready", true}}),
                          rejected("That isn't a language Tovan knows."));
    EXPECT_EQ(voice->settings_snapshot(), VoiceSettings{});
    testing::expect_reply(studio("tovan_voice_config", {{"lang", "hi"}, {"ready", false}, {"whisperEnglish", true}}),
                          resolved(true));
    testing::expect_reply(studio("tovan_voice_config", {{"lang", "hinglish"}, {"ready", true}}), resolved(true));
    // The "hinglish" config says nothing of `whisperEnglish`, so the flag set by the earlier "hi"
    // config stays true.
    EXPECT_EQ(voice->settings_snapshot(), (VoiceSettings{"hinglish", true, true}));
    // Start validates its language the same way; "EN" is refused.
    testing::expect_reply(studio("tovan_voice_start", {{"lang", "EN"}}),
                          rejected("That isn't a language Tovan knows."));
}

TEST_F(VoiceCommands, StateReportsReadinessDownloadsVoiceAndKeys)
{
    auto state = [&](nlohmann::json args) {
        Result<PageReply> reply = studio("tovan_voice_state", std::move(args));
        // A refused call gives a null JSON here, so a field lookup fails the comparison instead of
        // throwing.
        return reply ? reply->value : nlohmann::ordered_json();
    };
    nlohmann::ordered_json ready = state(nlohmann::json::object());
    EXPECT_EQ(ready, nlohmann::ordered_json::parse(
                         R"({"stt":"ready","recognizer":"system","modelMb":191,"modelReady":false,)"
                         R"("modelPct":null,"whisper":true,"voice":"system","voiceMb":176,"voicePct":null,)"
                         R"("tts":true,"shortcut":"⌃⌥Z","shortcutReady":false,"engine":"mac"})"));
    EXPECT_EQ(state({{"lang", "hinglish"}})["stt"], "no-language");
    EXPECT_EQ(state({{"lang", "fr"}})["voice"], "none");
    platform.audio_capture->set_input_device(false);
    // With no input device, an English language reports "no-mic".
    EXPECT_EQ(state({{"lang", "en-in"}})["stt"], "no-mic");
    platform.voice_permissions->set_states(MicPermission::NotAsked, SpeechAuthorization::Authorized);
    // The device is still missing, yet an unasked microphone reports "ask", so the permission
    // state is checked before the device.
    EXPECT_EQ(state({})["stt"], "ask");
    auto downloads = speech_downloads_of(app());
    downloads->model_download().downloading = true;
    downloads->model_download().pct = 42;
    // `modelPct` is reported only while the download runs; afterwards it returns to null though
    // `pct` is still 42.
    EXPECT_EQ(state({})["modelPct"], 42);
    downloads->model_download().downloading = false;
    EXPECT_TRUE(state({})["modelPct"].is_null());
}

// The label shows when the first key flag holds and the label isn't empty, or when neither flag
// holds. "Fn" shows when the second flag holds, joined as "Fn or ⌃⌥Z" when both show. It is ready
// only if Fn works or a non-empty label works.
TEST(VoiceStateReport, ShortcutFollowsWhichKeysWork)
{
    FakePlatform platform;
    SpeechDownloads downloads;
    struct Case {
        PushKeyReadiness keys;
        std::string label;
        std::string shortcut;
        bool ready;
    } cases[] = {
        {{true, true}, "⌃⌥Z", "Fn or ⌃⌥Z", true}, {{true, true}, "", "Fn", true},
        {{true, false}, "⌃⌥Z", "⌃⌥Z", true},      {{true, false}, "", "", false},
        {{false, true}, "⌃⌥Z", "Fn", true},       {{false, false}, "⌃⌥Z", "⌃⌥Z", false},
    };
    for (const Case& c : cases) {
        VoiceState state = voice_state_task(dictation_services(platform.services()), platform.speech_synthesizer.get(),
                                            downloads, "en-IN", c.label, c.keys);
        EXPECT_EQ(state.shortcut, c.shortcut);
        EXPECT_EQ(state.shortcut_ready, c.ready);
    }
    VoiceState state = voice_state_task(dictation_services(platform.services()), platform.speech_synthesizer.get(),
                                        downloads, "en-IN", "", {});
    // Only a set `voice_pct` is written as a number; `modelPct` stays null.
    state.voice_pct = 12;
    EXPECT_EQ(
        voice_state_json(state),
        R"({"stt":"ready","recognizer":"system","modelMb":191,"modelReady":false,"modelPct":null,"whisper":true,)"
        R"("voice":"system","voiceMb":176,"voicePct":12,"tts":true,"shortcut":"","shortcutReady":false,"engine":"mac"})");
}

TEST(VoiceSettingsPane, VoicesFirstThenSpeechRecognitionThenMicrophone)
{
    using enum SettingsPane;
    // A request for "voices" wins even when both permissions are refused.
    EXPECT_EQ(voice_settings_pane("voices", MicPermission::Refused, SpeechAuthorization::Denied), Voices);
    EXPECT_EQ(voice_settings_pane(std::nullopt, MicPermission::Granted, SpeechAuthorization::Denied),
              SpeechRecognition);
    // Without such a request, denied speech with the mic granted opens SpeechRecognition;
    // otherwise Microphone. An unknown page name also falls to Microphone.
    EXPECT_EQ(voice_settings_pane(std::nullopt, MicPermission::Refused, SpeechAuthorization::Denied), Microphone);
    EXPECT_EQ(voice_settings_pane("other", MicPermission::Granted, SpeechAuthorization::Authorized), Microphone);
}

TEST_F(VoiceCommands, SettingsOpensTheDesktopsPaneAndAnswersTrue)
{
    testing::expect_reply(studio("tovan_voice_settings", {{"page", "voices"}}), resolved(true));
    EXPECT_EQ(platform.settings_opener->opened(), std::vector<SettingsPane>{SettingsPane::Voices});
}

TEST_F(VoiceCommands, DictationEventsReachOnlyTheStudioMainPage)
{
    testing::expect_reply(studio("tovan_voice_start", {{"lang", "en-IN"}}), resolved(true));
    EXPECT_EQ(wait_heard(1), std::vector<std::string>{R"({"kind":"start","send":false,"source":"button"})"});
    for (const char* elsewhere :
         {"tovan://localhost/index.html", "http://127.0.0.1:4317/panel", "http://127.0.0.1:4400/"}) {
        // While the main window shows any other page, the explain events are dropped, not held
        // back, so only two events arrive in all.
        show_page("main", elsewhere);
        emit_voice_event(app(), explain_event());
        fake->pump();
    }
    show_page("main", STUDIO);
    testing::expect_reply(studio("tovan_voice_stop", {{"send", true}}), resolved(true));
    EXPECT_EQ(wait_heard(2).back(), R"({"kind":"done","send":true,"source":"button"})");
    EXPECT_EQ(heard().size(), 2u);
}

// The events of a download come from a worker thread, which neither waits for the main thread
// nor overtakes itself: the page gets them once the loop runs, all of them, in order.
TEST_F(VoiceCommands, EventsFromAnotherThreadDoNotWaitForTheMainThreadAndKeepTheirOrder)
{
    // A worker emits 101 progress events. It must finish within `real_limit` without the main loop
    // being pumped.
    auto emitted = std::async(std::launch::async, [app = app()] {
        for (int pct = 0; pct <= 100; ++pct)
            emit_voice_event(app, download_progress_event(SpeechDownloadKind::Model, static_cast<std::uint8_t>(pct)));
    });
    bool waited = emitted.wait_for(real_limit) != std::future_status::ready;
    // If it blocked, the loop is pumped so the worker ends before the test fails.
    if (waited) fake->pump_until([&] { return emitted.wait_for(0s) == std::future_status::ready; }, real_limit);
    ASSERT_FALSE(waited) << "the emitting thread waited for the main thread";
    // Nothing reaches the page until the main loop runs.
    EXPECT_TRUE(heard().empty());
    std::vector<std::string> expected;
    for (int pct = 0; pct <= 100; ++pct)
        expected.push_back(R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":)" +
                           std::to_string(pct) + "}");
    EXPECT_EQ(wait_heard(expected.size()), expected);
}

// An event sent on the main thread while another thread's event still waits for the main loop
// reaches the page after it, as it was sent after it.
TEST_F(VoiceCommands, AnEventFromTheMainThreadDoesNotOvertakeOneStillOnItsWay)
{
    std::async(std::launch::async, [app = app()] {
        emit_voice_event(app, download_progress_event(SpeechDownloadKind::Model, 99));
    }).get();
    emit_voice_event(app(), download_ready_event(SpeechDownloadKind::Model, std::nullopt));
    EXPECT_EQ(wait_heard(2), (std::vector<std::string>{
                                 R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":99})",
                                 R"({"kind":"model","send":false,"source":"settings","code":"ready"})",
                             }));
}

// A hold reported by the hold timer's thread: the listener does not wait for the window, and the
// page learns that the window is shown before it is asked to explain.
TEST_F(VoiceCommands, AHoldOffTheMainThreadShowsTheWindowWithoutWaitingThenExplains)
{
    // The window starts hidden, so the page must first be told it is shown.
    fake->set_visible("main", false);
    auto held = std::async(std::launch::async, [app = app()] { on_push_to_talk(app, KeyPhase::Hold); });
    bool waited = held.wait_for(real_limit) != std::future_status::ready;
    if (waited) fake->pump_until([&] { return held.wait_for(0s) == std::future_status::ready; }, real_limit);
    ASSERT_FALSE(waited) << "the hold waited for the main thread";
    // The hold returned without pumping, so the window is still hidden.
    EXPECT_FALSE(fake->window("main").visible);
    EXPECT_EQ(wait_heard(1), std::vector<std::string>{R"({"kind":"explain","send":false,"source":"shortcut"})"});
    EXPECT_TRUE(fake->window("main").visible);
    const std::vector<std::string>& scripts = fake->window("main").scripts;
    auto shown = std::find(scripts.begin(), scripts.end(), "window.tovanDesktopHidden=false");
    auto explained = std::find_if(scripts.begin(), scripts.end(), [](const std::string& script) {
        return script.find("explain") != std::string::npos;
    });
    // The script marking the window shown comes before the explain event among the page's scripts.
    EXPECT_LT(shown, explained);
}

TEST_F(VoiceCommands, PushToTalkDictatesOnlyWhenReadyAndExplainsOtherwise)
{
    // Before any ready config, holding the key explains and brings the window up instead of
    // starting.
    on_push_to_talk(app(), KeyPhase::Down);
    on_push_to_talk(app(), KeyPhase::Hold);
    EXPECT_EQ(wait_heard(1), std::vector<std::string>{R"({"kind":"explain","send":false,"source":"shortcut"})"});
    EXPECT_TRUE(fake->window("main").visible);
    on_push_to_talk(app(), KeyPhase::HoldEnd);

    // Once the config says ready, Down starts dictation from the shortcut.
    testing::expect_reply(studio("tovan_voice_config", {{"lang", "en-IN"}, {"ready", true}}), resolved(true));
    on_push_to_talk(app(), KeyPhase::Down);
    EXPECT_EQ(wait_heard(2).back(), R"({"kind":"start","send":false,"source":"shortcut"})");
    platform.speech_recognizer->sessions().back()->report({"send a message", true});
    on_push_to_talk(app(), KeyPhase::Hold);
    on_push_to_talk(app(), KeyPhase::HoldEnd);
    std::vector<std::string> events = wait_heard(4);
    // Hold then HoldEnd ends the dictation, sending the recognized text with send true.
    EXPECT_EQ(events.back(), R"({"kind":"done","text":"send a message","send":true,"source":"shortcut"})");
    on_push_to_talk(app(), KeyPhase::Down);
    EXPECT_EQ(wait_heard(5).back(), R"({"kind":"start","send":false,"source":"shortcut"})");
    on_push_to_talk(app(), KeyPhase::Tap);
    // A Tap after Down cancels the dictation.
    EXPECT_EQ(wait_heard(6).back(), R"({"kind":"cancel","send":false,"source":"shortcut"})");
}

} // namespace
} // namespace tovan::voice_testing

/*
 * Exercises DictationControl against fake platform services and the fixture's fake clock, and
 * checks the exact JSON events that the dictation logs. Each test sends Start, Stop, Cancel or
 * CaptureLost commands, then drives the fake recogniser sessions and capture streams, and compares
 * the events in order. Timing is stepped with clock.advance over DICTATION_QUIET, DICTATION_POLL
 * and DICTATION_LIMIT, while real waits use real_limit. start_dictation must return before a test
 * reports results, because it hands back the session created by that Start.
 */
#include <gtest/gtest.h>

#include "../voice_events/voice_fixture.h"
#include "voice/dictation.h"
#include "fake_dictation_services.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

// The event that a button-started dictation logs first; events are compared as whole strings, so
// key order and spacing must match exactly.
constexpr const char* START_BUTTON = R"({"kind":"start","send":false,"source":"button"})";

class Dictating : public VoiceTest {
protected:
    // The body runs before the base fixture's members are destroyed, so the DictationControl goes
    // while the voice and the services it was handed still exist.
    ~Dictating() override { dictation.reset(); }

    // Each command carries the fixture's voice and a fresh DictationServices built from the
    // current fake services, so a test can swap a service between sends.
    void send(VoiceCommand command) { dictation->send(std::move(command), *voice, dictation_services(*services)); }

    // Starts a dictation and answers its recogniser session once "start" was emitted.
    std::shared_ptr<FakeRecognition> start_dictation(VoiceSource source = VoiceSource::Button,
                                                     std::string lang = "en-IN")
    {
        // Both counts are taken before sending, so the waits below stay relative when a test
        // starts several dictations in a row.
        std::size_t sessions = platform.speech_recognizer->sessions().size();
        std::size_t events = log.events().size();
        send(StartCommand{source, std::move(lang)});
        // The wait is in real time; the fake clock is not advanced here.
        EXPECT_TRUE(platform.speech_recognizer->wait_for_sessions(sessions + 1, real_limit));
        // This waits for any one new event, which is the start event when the Start succeeds.
        log.wait_for(events + 1);
        auto all = platform.speech_recognizer->sessions();
        // Returns null when no new session appeared, so callers can ASSERT_TRUE on the result.
        return all.size() > sessions ? all.back() : nullptr;
    }

    // The Stop was taken (its capture stopped), and the thread waits on the clock again.
    bool released()
    {
        // Real time bounds this poll, because the fake clock stands still unless a test advances
        // it.
        auto give_up = std::chrono::steady_clock::now() + real_limit;
        // The last capture stream is the one the current dictation opened.
        while (!platform.audio_capture->streams().back()->stopped()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        // A stopped stream is not enough on its own; the dictation must also have settled before a
        // test advances the clock.
        return settled();
    }

    // A non-final result: it is shown live but can still be replaced.
    static RecognitionResult partial(std::string text) { return {std::move(text), false}; }
    // A final result: its text is kept and later partials are added after it.
    static RecognitionResult final_text(std::string text) { return {std::move(text), true}; }

    // Each test gets its own control, so no queued command or session carries over between tests.
    std::shared_ptr<DictationControl> dictation = std::make_shared<DictationControl>();
};

TEST_F(Dictating, StopBeforeAnythingHeardIsDoneAtOnceWithoutText)
{
    // The Start asks for "en-IN", yet the session is opened with "en-US", as the check below
    // shows.
    auto session = start_dictation();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->locale(), "en-US");
    send(StopCommand{true});
    // With nothing heard, the done event has no text field and its send flag comes from the Stop.
    EXPECT_EQ(log.wait_for(2),
              (std::vector<std::string>{START_BUTTON, R"({"kind":"done","send":true,"source":"button"})"}));
    EXPECT_TRUE(session->audio_ended());
    EXPECT_TRUE(platform.audio_capture->streams().back()->stopped());
}

// Each live event shows the final text plus the current partial, trimmed and joined by one space:
// " please " gives "please", the final "please send" replaces it, and the partial "a message "
// then gives "please send a message".
TEST_F(Dictating, CapturedAudioReachesTheRecogniserAndWordsArriveLive)
{
    auto session = start_dictation();
    // One chunk of AUDIO_CHUNK_FRAMES samples, each of value 7; all of them must reach the
    // session.
    std::vector<std::int16_t> chunk(AUDIO_CHUNK_FRAMES, 7);
    platform.audio_capture->streams().back()->deliver(chunk);
    EXPECT_EQ(session->samples_received(), AUDIO_CHUNK_FRAMES);
    session->report(partial(" please "));
    session->report(final_text("please send"));
    session->report(partial("a message "));
    EXPECT_EQ(log.wait_for(4), (std::vector<std::string>{
                                   START_BUTTON,
                                   R"({"kind":"live","text":"please","send":false,"source":"button"})",
                                   R"({"kind":"live","text":"please send","send":false,"source":"button"})",
                                   R"({"kind":"live","text":"please send a message","send":false,"source":"button"})",
                               }));
}

// After the release a pending partial is held for the quiet time: at DICTATION_QUIET minus 1ms
// nothing is logged, and one more DICTATION_POLL step carries the clock past the quiet time, which
// emits done with that partial.
TEST_F(Dictating, PendingPartialIsDoneOnlyAtTheFirstLookAfterTheQuietTime)
{
    auto session = start_dictation();
    session->report(partial("hello there"));
    log.wait_for(2);
    send(StopCommand{true});
    ASSERT_TRUE(released());
    clock.advance(DICTATION_QUIET - 1ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), 2u);
    clock.advance(DICTATION_POLL);
    EXPECT_EQ(log.wait_for(3).back(), R"({"kind":"done","text":"hello there","send":true,"source":"button"})");
}

// A final result after a Stop with send false ends the dictation without waiting for the quiet
// time, using the final's text and send false.
TEST_F(Dictating, FinalResultAfterTheReleaseEndsItAtOnce)
{
    auto session = start_dictation();
    session->report(partial("hello"));
    log.wait_for(2);
    send(StopCommand{false});
    ASSERT_TRUE(settled());
    session->report(final_text("hello world"));
    EXPECT_EQ(log.wait_for(3).back(), R"({"kind":"done","text":"hello world","send":false,"source":"button"})");
}

// Events so far are start, live "one" and live "one two". After the release a new non-empty
// partial logs nothing, and a whitespace-only partial ends the dictation at once with only the
// final text "one".
TEST_F(Dictating, EmptyPartialAfterTheReleaseEndsItAtOnce)
{
    auto session = start_dictation();
    session->report(final_text("one"));
    session->report(partial("two"));
    log.wait_for(3);
    send(StopCommand{true});
    ASSERT_TRUE(released());
    session->report(partial("two three"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), 3u);
    session->report(partial("  "));
    EXPECT_EQ(log.wait_for(4).back(), R"({"kind":"done","text":"one","send":true,"source":"button"})");
}

// A dictation that runs for DICTATION_LIMIT is ended with send false and its shortcut source, and
// its capture is stopped; a Stop and a Cancel sent afterwards log nothing.
TEST_F(Dictating, HeldForTwoMinutesIsCutWithoutSendAndALaterStopChangesNothing)
{
    auto session = start_dictation(VoiceSource::Shortcut);
    session->report(final_text("a long story"));
    log.wait_for(2);
    ASSERT_TRUE(settled());
    clock.advance(DICTATION_LIMIT - 1ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), 2u);
    clock.advance(DICTATION_POLL);
    EXPECT_EQ(log.wait_for(3).back(), R"({"kind":"done","text":"a long story","send":false,"source":"shortcut"})");
    EXPECT_TRUE(platform.audio_capture->streams().back()->stopped());
    send(StopCommand{true});
    send(CancelCommand{});
    // A new dictation shows that the thread went on, and that nothing came in between.
    start_dictation();
    // The fourth event is the new start, which shows that the Stop and the Cancel added nothing.
    EXPECT_EQ(log.events().size(), 4u);
    EXPECT_EQ(log.events().back(), START_BUTTON);
}

// Cancel and Stop while idle log nothing. A running dictation that is cancelled logs cancel
// without the heard text, and a Stop after that logs nothing.
TEST_F(Dictating, CancelEndsWithCancelOnlyAndDoesNothingWhenIdle)
{
    send(CancelCommand{});
    send(StopCommand{true});
    auto session = start_dictation();
    EXPECT_EQ(log.events(), std::vector<std::string>{START_BUTTON});
    session->report(partial("never mind"));
    send(CancelCommand{});
    EXPECT_EQ(log.wait_for(3).back(), R"({"kind":"cancel","send":false,"source":"button"})");
    send(StopCommand{true});
    start_dictation();
    EXPECT_EQ(log.events().size(), 4u);
    EXPECT_TRUE(session->cancelled());
}

// The Shortcut Start sent while the first dictation runs is dropped. The callback runs while the
// first session is cancelled, and it queues a Stop and two Starts; only the last Start runs, so
// the second session is for the shortcut.
TEST_F(Dictating, StartsWhileRunningAreDroppedAndOnlyTheLastWaitingStartRunsNext)
{
    auto first = start_dictation();
    send(StartCommand{VoiceSource::Shortcut, "en"});
    // Commands queued while the dictation ends are drained: only the last Start survives.
    first->on_cancel([this] {
        send(StopCommand{true});
        send(StartCommand{VoiceSource::Button, "hi"});
        send(StartCommand{VoiceSource::Shortcut, "en"});
    });
    send(StopCommand{true});
    ASSERT_TRUE(platform.speech_recognizer->wait_for_sessions(2, real_limit));
    std::vector<std::string> events = log.wait_for(3);
    EXPECT_EQ(events, (std::vector<std::string>{START_BUTTON, R"({"kind":"done","send":true,"source":"button"})",
                                                R"({"kind":"start","send":false,"source":"shortcut"})"}));
    EXPECT_EQ(platform.speech_recognizer->sessions().size(), 2u);
}

// A tap (Start, then Cancel) or a short press (Start, then Stop) that arrives while the previous
// dictation is ending: the waiting Start runs, and what was sent after it still ends it, so the
// microphone is not left on until the time limit.
TEST_F(Dictating, AStopOrCancelSentAfterTheWaitingStartEndsTheDictationItStarts)
{
    // after is the command sent after the waiting Start, and end is the event it must produce for
    // the shortcut dictation.
    struct Case {
        VoiceCommand after;
        std::string end;
    } cases[] = {
        {CancelCommand{}, R"({"kind":"cancel","send":false,"source":"shortcut"})"},
        {StopCommand{true}, R"({"kind":"done","send":true,"source":"shortcut"})"},
    };
    for (const Case& c : cases) {
        std::size_t events = log.events().size();
        auto first = start_dictation();
        // The command is copied into the callback, which runs while the first session is being
        // cancelled. There, the Cancel before the Start has nothing to end, the Start waits, and
        // after then ends the dictation that Start opened.
        first->on_cancel([this, after = c.after] {
            send(CancelCommand{});
            send(StartCommand{VoiceSource::Shortcut, "en"});
            send(after);
        });
        send(StopCommand{true});
        std::vector<std::string> all = log.wait_for(events + 4);
        ASSERT_EQ(all.size(), events + 4) << c.end;
        EXPECT_EQ(std::vector<std::string>(all.begin() + events, all.end()),
                  (std::vector<std::string>{START_BUTTON, R"({"kind":"done","send":true,"source":"button"})",
                                            R"({"kind":"start","send":false,"source":"shortcut"})", c.end}));
    }
    // Once the thread runs the next one, every earlier session was stopped and cancelled.
    start_dictation();
    auto sessions = platform.speech_recognizer->sessions();
    // Two sessions per case plus the last start give five.
    ASSERT_EQ(sessions.size(), 5u);
    for (std::size_t i = 0; i + 1 < sessions.size(); ++i)
        EXPECT_TRUE(sessions[i]->audio_ended() && sessions[i]->cancelled()) << i;
}

// The first session is cancelled, so its late final text and its late failure (no text) log
// nothing; only the second session's partial gives an event.
TEST_F(Dictating, ResultsOfAnEarlierDictationAreIgnored)
{
    auto first = start_dictation();
    send(CancelCommand{});
    log.wait_for(2);
    auto second = start_dictation();
    first->report_late(final_text("old words"));
    // A result with no text stands for a recogniser failure.
    first->report_late({std::nullopt, false});
    second->report(partial("new words"));
    EXPECT_EQ(log.wait_for(4).back(), R"({"kind":"live","text":"new words","send":false,"source":"button"})");
    EXPECT_EQ(log.events().size(), 4u);
}

// A failure with nothing heard logs the "failed" error. With a partial heard, the failure ends the
// dictation at once with that text; send is true only when a Stop{true} came first.
TEST_F(Dictating, RecogniserFailureGivesWhatWasHeardOrFailed)
{
    struct Case {
        std::vector<RecognitionResult> before;
        bool released;
        std::string last_event;
    } cases[] = {
        {{}, false, voice_event_json(voice_error_event("failed", VoiceSource::Button, voice_error_sentence("failed")))},
        {{partial("half a")}, false, R"({"kind":"done","text":"half a","send":false,"source":"button"})"},
        {{partial("half a")}, true, R"({"kind":"done","text":"half a","send":true,"source":"button"})"},
    };
    for (const Case& c : cases) {
        std::size_t events = log.events().size();
        auto session = start_dictation();
        for (const RecognitionResult& result : c.before) session->report(result);
        log.wait_for(events + 1 + c.before.size());
        if (c.released) {
            send(StopCommand{true});
            ASSERT_TRUE(settled());
        }
        session->report({std::nullopt, false});
        std::vector<std::string> all = log.wait_for(events + 2 + c.before.size());
        EXPECT_EQ(all.back(), c.last_event);
        // The failure adds exactly one event.
        EXPECT_EQ(all.size(), events + 2 + c.before.size());
    }
}

// The sound server goes away: the dictation ends at once, as when the recogniser fails, and the
// next Start captures afresh.
TEST_F(Dictating, ALostCaptureEndsTheDictationAtOnceWithWhatWasHeardOrFailed)
{
    struct Case {
        std::vector<RecognitionResult> before;
        std::string last_event;
    } cases[] = {
        {{}, voice_event_json(voice_error_event("failed", VoiceSource::Button, voice_error_sentence("failed")))},
        {{final_text("please send"), partial("a mess")},
         R"({"kind":"done","text":"please send a mess","send":false,"source":"button"})"},
    };
    for (const Case& c : cases) {
        std::size_t events = log.events().size();
        auto session = start_dictation();
        for (const RecognitionResult& result : c.before) session->report(result);
        log.wait_for(events + 1 + c.before.size());
        auto stream = platform.audio_capture->streams().back();
        stream->lose("the sound server went away: Connection terminated");
        std::vector<std::string> all = log.wait_for(events + 2 + c.before.size());
        ASSERT_EQ(all.size(), events + 2 + c.before.size());
        EXPECT_EQ(all.back(), c.last_event);
        EXPECT_TRUE(stream->stopped());
    }

    // After the release the recogniser has its audio: a late loss changes nothing, and the pending
    // partial text still gets its quiet time.
    auto session = start_dictation();
    // Two cases plus this start give three sessions, and every earlier one was ended and
    // cancelled.
    auto sessions = platform.speech_recognizer->sessions();
    ASSERT_EQ(sessions.size(), 3u);
    for (std::size_t i = 0; i + 1 < sessions.size(); ++i)
        EXPECT_TRUE(sessions[i]->audio_ended() && sessions[i]->cancelled()) << i;
    session->report(partial("last words"));
    // The live event for "last words" is counted before the release.
    std::size_t events = log.wait_for(log.events().size() + 1).size();
    send(StopCommand{true});
    // The loss arrives after the Stop; the event count stays unchanged and the quiet time below
    // still runs.
    send(CaptureLostCommand{platform.speech_recognizer->sessions().size(), "gone"});
    ASSERT_TRUE(released());
    EXPECT_EQ(log.events().size(), events);
    clock.advance(DICTATION_QUIET - 1ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), events);
    clock.advance(DICTATION_POLL);
    EXPECT_EQ(log.wait_for(events + 1).back(), R"({"kind":"done","text":"last words","send":true,"source":"button"})");
}

// Each case sets up the permissions, device, locales and capture, then sends one shortcut Start
// that must log exactly one error with the given code. Checking the cases shows the order of
// checks: a refused microphone, or speech Denied or Restricted, gives MIC_OFF_CODE even with no
// microphone asked; undetermined speech gives ASK_CODE before the device check; a missing device
// gives NO_MIC_CODE before the language check; "hinglish", "hi", or "en" with en-US marked
// unavailable give NO_LANGUAGE_CODE; a failing capture start gives FAILED_CODE.
TEST_F(Dictating, EveryStartCheckReportsItsCode)
{
    struct Case {
        MicPermission microphone;
        SpeechAuthorization speech;
        bool device;
        std::string lang;
        std::map<std::string, std::optional<bool>> locales;
        bool capture_fails;
        std::string_view code;
    } cases[] = {
        {MicPermission::Refused,
         SpeechAuthorization::NotDetermined,
         true,
         "en-IN",
         {{"en-US", true}},
         false,
         MIC_OFF_CODE},
        {MicPermission::Granted, SpeechAuthorization::Denied, true, "en-IN", {{"en-US", true}}, false, MIC_OFF_CODE},
        {MicPermission::NotAsked,
         SpeechAuthorization::Restricted,
         true,
         "en-IN",
         {{"en-US", true}},
         false,
         MIC_OFF_CODE},
        {MicPermission::Granted,
         SpeechAuthorization::NotDetermined,
         false,
         "en-IN",
         {{"en-US", true}},
         false,
         ASK_CODE},
        {MicPermission::Granted,
         SpeechAuthorization::Authorized,
         false,
         "hinglish",
         {{"en-US", true}},
         false,
         NO_MIC_CODE},
        {MicPermission::Granted,
         SpeechAuthorization::Authorized,
         true,
         "hinglish",
         {{"en-US", true}},
         false,
         NO_LANGUAGE_CODE},
        {MicPermission::Granted,
         SpeechAuthorization::Authorized,
         true,
         "hi",
         {{"en-US", true}},
         false,
         NO_LANGUAGE_CODE},
        {MicPermission::Granted,
         SpeechAuthorization::Authorized,
         true,
         "en",
         {{"en-US", false}},
         false,
         NO_LANGUAGE_CODE},
        {MicPermission::Granted, SpeechAuthorization::Authorized, true, "en", {{"en-US", true}}, true, FAILED_CODE},
    };
    std::size_t count = 0;
    for (const Case& c : cases) {
        platform.voice_permissions->set_states(c.microphone, c.speech);
        platform.audio_capture->set_input_device(c.device);
        // When an error text is set, the next capture start fails with it; nullopt lets it start.
        platform.audio_capture->fail_start(c.capture_fails ? std::optional<std::string>("Connection refused")
                                                           : std::nullopt);
        platform.speech_recognizer->set_locales(c.locales);
        send(StartCommand{VoiceSource::Shortcut, c.lang});
        // count grows by one per case, because each Start logs a single event.
        std::vector<std::string> events = log.wait_for(++count);
        ASSERT_EQ(events.size(), count);
        EXPECT_EQ(events.back(),
                  voice_event_json(voice_error_event(c.code, VoiceSource::Shortcut, voice_error_sentence(c.code))))
            << c.lang;
    }
    // None of the cases left a capture stream; only the last case gets as far as the recogniser,
    // which the checks below show.
    EXPECT_TRUE(platform.audio_capture->streams().empty());
    // The failed capture's recogniser session was not left running.
    ASSERT_EQ(platform.speech_recognizer->sessions().size(), 1u);
    EXPECT_TRUE(platform.speech_recognizer->sessions()[0]->cancelled());
}

// While the microphone prompt is open, a second Start again answers ASK_CODE without a second
// prompt. Granting the microphone then raises the speech prompt, and permission_prompt_open stays
// true until speech is answered.
TEST_F(Dictating, UnaskedMicrophoneAsksOnceWhilePromptIsOpenThenSpeechFollows)
{
    platform.voice_permissions->set_states(MicPermission::NotAsked, SpeechAuthorization::NotDetermined);
    send(StartCommand{VoiceSource::Shortcut, "en-IN"});
    send(StartCommand{VoiceSource::Shortcut, "en-IN"});
    std::vector<std::string> events = log.wait_for(2);
    for (const std::string& event : events)
        EXPECT_EQ(event,
                  voice_event_json(voice_error_event(ASK_CODE, VoiceSource::Shortcut, voice_error_sentence(ASK_CODE))));
    EXPECT_EQ(platform.voice_permissions->microphone_prompts(), 1);
    EXPECT_TRUE(platform.voice_permissions->answer_microphone(true));
    EXPECT_EQ(platform.voice_permissions->speech_prompts(), 1);
    EXPECT_TRUE(dictation->permission_prompt_open()->load());
    EXPECT_TRUE(platform.voice_permissions->answer_speech(SpeechAuthorization::Authorized));
    EXPECT_FALSE(dictation->permission_prompt_open()->load());
    // Once both are answered, a Start opens a dictation.
    start_dictation(VoiceSource::Shortcut);
    EXPECT_EQ(log.events().back(), R"({"kind":"start","send":false,"source":"shortcut"})");
}

} // namespace
} // namespace tovan::voice_testing

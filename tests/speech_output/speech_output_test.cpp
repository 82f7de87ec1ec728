/*
 * Checks the events SpeechOutput logs around one spoken answer. A SpeakRequest is rendered by the
 * fake synthesizer and handed to a fake playback, and "speaking" is logged. Polls every
 * SPEECH_POLL on the fake clock then log "spoken" once the sound stops, fails, or has not started
 * within SPEECH_START_GRACE. A newer text stops the current sound without logging a second
 * "speaking", and an empty request ends it. Every clock advance here follows a settled() check.
 * The last test runs system_voice_for over a small list shaped like espeak-ng's.
 */
#include <gtest/gtest.h>

#include "../voice_events/voice_fixture.h"
#include "speech_output/speech_output.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

// Both events carry send false and source "answer"; the tests compare these exact lines.
constexpr const char* SPEAKING = R"({"kind":"speaking","send":false,"source":"answer"})";
constexpr const char* SPOKEN = R"({"kind":"spoken","send":false,"source":"answer"})";

class Speaking : public VoiceTest {
protected:
    // Destroys the output first, while the services it was given are still alive.
    ~Speaking() override { output.reset(); }

    // The test expects the synthesizer to receive the language in lower case, for example "en-us"
    // for the default "en-US".
    void speak(std::string text, std::string lang = "en-US")
    {
        output->send(SpeakRequest{std::move(text), std::move(lang)}, *voice, output_services());
    }
    // An empty request ends whatever is being spoken; when nothing is, it logs nothing.
    void quiet() { output->send(std::nullopt, *voice, output_services()); }
    SpeechOutputServices output_services() const { return {services->speech_synthesizer, services->audio_playback}; }

    // Waits in real time, up to real_limit, for the count-th playback, where count starts at 1,
    // and returns nullptr if it never appears.
    std::shared_ptr<FakePlayback> playback(std::size_t count)
    {
        auto give_up = std::chrono::steady_clock::now() + real_limit;
        while (platform.audio_playback->playbacks().size() < count && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        auto all = platform.audio_playback->playbacks();
        return all.size() >= count ? all[count - 1] : nullptr;
    }

    std::unique_ptr<SpeechOutput> output = std::make_unique<SpeechOutput>();
};

TEST_F(Speaking, SpeakingThenSpokenWhenTheSoundEnds)
{
    speak("hello");
    auto sound = playback(1);
    ASSERT_TRUE(sound);
    // "speaking" is logged once the playback exists, before it is seen playing.
    EXPECT_EQ(log.wait_for(1), std::vector<std::string>{SPEAKING});
    sound->set_playing(true);
    // While the sound plays, a poll logs nothing.
    ASSERT_TRUE(settled());
    clock.advance(SPEECH_POLL);
    ASSERT_TRUE(settled());
    sound->set_playing(false);
    // The first poll after playing turns false logs "spoken".
    clock.advance(SPEECH_POLL);
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
    EXPECT_EQ(platform.speech_synthesizer->rendered()[0], (std::pair<std::string, std::string>{"hello", "en-us"}));
}

TEST_F(Speaking, ASoundThatNeverStartsEndsAfterTheGrace)
{
    speak("hello");
    log.wait_for(1);
    ASSERT_TRUE(settled());
    // One poll short of the grace, a sound that never started still has only "speaking".
    clock.advance(SPEECH_START_GRACE - SPEECH_POLL);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), 1u);
    // Reaching the grace ends it.
    clock.advance(SPEECH_POLL);
    EXPECT_EQ(log.wait_for(2).back(), SPOKEN);
}

TEST_F(Speaking, ANewTextInterruptsWithoutASecondSpeakingAndQuietEndsIt)
{
    speak("first");
    auto first = playback(1);
    first->set_playing(true);
    log.wait_for(1);
    speak("second");
    auto second = playback(2);
    ASSERT_TRUE(second);
    // The first sound is stopped, and the log still holds a single "speaking".
    EXPECT_TRUE(first->stopped());
    second->set_playing(true);
    quiet();
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
    EXPECT_TRUE(second->stopped());
    // Quiet while idle: nothing.
    quiet();
    // The empty request while idle added nothing, so the third text starts a fresh "speaking".
    speak("third");
    EXPECT_EQ(log.wait_for(3), (std::vector<std::string>{SPEAKING, SPOKEN, SPEAKING}));
}

TEST_F(Speaking, APlaybackFailureEndsAtTheNextLook)
{
    // Play fails from the start; "spoken" waits for the next poll instead of following at once.
    platform.audio_playback->fail_play("Connection refused");
    speak("hello");
    log.wait_for(1);
    ASSERT_TRUE(settled());
    clock.advance(SPEECH_POLL);
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
}

// The sound server goes away: the text cannot be played on, so "spoken" follows at the next look,
// whether or not the sound had been seen playing; the next text plays again.
TEST_F(Speaking, ASoundThatBreaksOffEndsAtTheNextLook)
{
    for (bool seen_playing : {true, false}) {
        // Counts taken before each round let the second round look past the first round's events
        // and sounds.
        std::size_t events = log.events().size();
        std::size_t sounds = platform.audio_playback->playbacks().size();
        speak("hello");
        auto sound = playback(sounds + 1);
        ASSERT_TRUE(sound);
        log.wait_for(events + 1);
        if (seen_playing) {
            sound->set_playing(true);
            ASSERT_TRUE(settled());
            clock.advance(SPEECH_POLL);
        }
        ASSERT_TRUE(settled());
        sound->fail("the sound server went away: Connection terminated");
        clock.advance(SPEECH_POLL);
        std::vector<std::string> all = log.wait_for(events + 2);
        // Compares only this round's events.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events), all.end()),
                  (std::vector<std::string>{SPEAKING, SPOKEN}))
            << "seen playing: " << seen_playing;
    }
}

// Lookup order: any listed language, then US English for English, then the language without its
// region.
TEST(SystemVoice, AnyListedLanguageThenUsEnglishForEnglishThenTheLanguageWithoutItsRegion)
{
    // Shaped like espeak-ng's list: a voice names its own language first, then others it also
    // speaks, each with a rank (lower is preferred).
    std::vector<SystemVoice> voices = {
        {"English (America)", {{"en-US", 2}, {"en", 3}}},
        {"English (Great Britain)", {{"en-GB", 2}, {"en", 2}}},
        {"French (Belgium)", {{"fr-BE", 5}, {"fr", 8}}},
        {"French (France)", {{"fr-FR", 5}, {"fr", 5}}},
        {"German", {{"de", 5}}},
        {"Hindi", {{"hi", 5}}},
    };
    struct {
        std::string_view lang;
        std::optional<std::string> voice;
    } cases[] = {
        {"fr", "French (France)"},     // a language the voices list after their own
        {"fr-FR", "French (France)"},  // a voice's own language
        {"fr-be", "French (Belgium)"}, // without regard to case
        {"fr-CA", "French (France)"},  // the language without its region
        {"de", "German"},
        {"de-DE", "German"},
        {"en-GB", "English (Great Britain)"},
        {"en", "English (Great Britain)"}, // the better ranked of the two that list it
        {"en-IN", "English (America)"},    // English without a voice of its own: American English
        {"en-AU", "English (America)"},
        {"hi", "Hindi"},
        {"hi-IN", "Hindi"},
        {"ja", std::nullopt},
        {"ja-JP", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(system_voice_for(voices, c.lang), c.voice) << c.lang;
    // With no English voice at all, English without a voice of its own finds nothing.
    EXPECT_EQ(system_voice_for(std::vector<SystemVoice>{{"Hindi", {{"hi", 5}}}}, "en-IN"), std::nullopt);
    // Without a voice listing "en-US", the fallback is the language without its region, so
    // "British" serves "en-IN".
    EXPECT_EQ(system_voice_for(std::vector<SystemVoice>{{"British", {{"en-GB", 2}, {"en", 2}}}}, "en-IN"), "British");
}

} // namespace
} // namespace tovan::voice_testing

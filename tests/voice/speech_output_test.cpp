/*
 * Tests the speech output against a manual clock: each spoken text yields a "speaking" event, then
 * a "spoken" event when its sound stops playing, never starts within the grace period, is quieted,
 * or fails to play. The `speak` and `quiet` helpers send a request or `std::nullopt` to the same
 * `SpeechOutput`. `playback` waits in real time for the sounds it creates. The last test checks
 * how `system_voice_for` picks a voice for a language.
 */
#include <gtest/gtest.h>

#include "tts/speech_output.h"
#include "voice_fixture.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

// The exact JSON the page would get for the two events; both carry source "answer" and send false.
constexpr const char* SPEAKING = R"({"kind":"speaking","send":false,"source":"answer"})";
constexpr const char* SPOKEN = R"({"kind":"spoken","send":false,"source":"answer"})";

class Speaking : public VoiceTest {
protected:
    // The derived destructor body runs before the base fixture's members are destroyed, so the
    // output goes away while the voice and services it was given still exist.
    ~Speaking() override { output.reset(); }

    void speak(std::string text, std::string lang = "en-US")
    {
        output->send(SpeakRequest{std::move(text), std::move(lang)}, *voice, services);
    }
    void quiet() { output->send(std::nullopt, *voice, services); }

    // Returns the count-th sound created, e.g. `playback(2)` is the second, or nullptr if it
    // hasn't appeared within `real_limit` of real time.
    std::shared_ptr<FakePlayback> playback(std::size_t count)
    {
        auto give_up = std::chrono::steady_clock::now() + real_limit;
        // Sounds appear off the test thread, so this polls the real clock every millisecond rather
        // than advancing the manual one.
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
    EXPECT_EQ(log.wait_for(1), std::vector<std::string>{SPEAKING});
    sound->set_playing(true);
    ASSERT_TRUE(settled());
    // One poll while the sound plays must add no event.
    clock.advance(SPEECH_POLL);
    ASSERT_TRUE(settled());
    sound->set_playing(false);
    // The first poll after the sound stops reports "spoken".
    clock.advance(SPEECH_POLL);
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
    // The requested "en-US" reaches the synthesizer lowercased as "en-us".
    EXPECT_EQ(platform.speech_synthesizer->rendered()[0], (std::pair<std::string, std::string>{"hello", "en-us"}));
}

TEST_F(Speaking, ASoundThatNeverStartsEndsAfterTheGrace)
{
    speak("hello");
    log.wait_for(1);
    ASSERT_TRUE(settled());
    // One poll short of the grace period only "speaking" exists; the next poll reaches the grace
    // and ends the unstarted sound.
    clock.advance(SPEECH_START_GRACE - SPEECH_POLL);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.events().size(), 1u);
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
    // The second text stops the first sound, yet the log still ends up with a single "speaking"
    // before "spoken".
    EXPECT_TRUE(first->stopped());
    second->set_playing(true);
    quiet();
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
    EXPECT_TRUE(second->stopped());
    // Quiet while idle: nothing.
    quiet();
    speak("third");
    EXPECT_EQ(log.wait_for(3), (std::vector<std::string>{SPEAKING, SPOKEN, SPEAKING}));
}

TEST_F(Speaking, APlaybackFailureEndsAtTheNextLook)
{
    // A sound whose play fails counts as ended at the first poll.
    platform.audio_playback->fail_play("Connection refused");
    speak("hello");
    log.wait_for(1);
    ASSERT_TRUE(settled());
    clock.advance(SPEECH_POLL);
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{SPEAKING, SPOKEN}));
}

TEST(SystemVoice, ExactLanguageThenUsEnglishForEnglishElseNone)
{
    std::vector<SystemVoice> voices = {{"English (America)", "en-US"}, {"Hindi", "hi"}, {"British", "en-GB"}};
    // An exact language match wins; "en-IN" and bare "en" fall back to the en-US voice; other
    // languages get none.
    EXPECT_EQ(system_voice_for(voices, "en-GB"), "British");
    EXPECT_EQ(system_voice_for(voices, "en-IN"), "English (America)");
    EXPECT_EQ(system_voice_for(voices, "en"), "English (America)");
    EXPECT_EQ(system_voice_for(voices, "hi"), "Hindi");
    EXPECT_EQ(system_voice_for(voices, "fr-FR"), std::nullopt);
    // The English fallback needs an en-US voice to exist; with only Hindi, "en-IN" gets none.
    EXPECT_EQ(system_voice_for(std::vector<SystemVoice>{{"Hindi", "hi"}}, "en-IN"), std::nullopt);
}

} // namespace
} // namespace tovan::voice_testing

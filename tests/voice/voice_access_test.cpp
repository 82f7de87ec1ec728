/*
 * Tests which recognizer locale dictation picks for a language, and in what order voice
 * permissions are prompted. `find_recognizer_locale` is checked against a table of recognizer
 * locales whose availability is true, false or unknown. `request_voice_permissions` is checked
 * across mic and speech states, with the shared `open` flag marking a prompt in progress.
 */
#include <gtest/gtest.h>

#include "../voice_events/voice_fixture.h"
#include "voice/voice_access.h"
#include "fake_dictation_services.h"

namespace tovan::voice_testing {
namespace {

// Order of choice: the exact code if its locale is available, then en-US for any English code,
// then another available locale of the same language in the map's sorted order. So with en-GB,
// en-AU and an unavailable en-US, "en-IN" gets en-AU. False or unknown availability never
// qualifies, and "hinglish" matches nothing.
TEST(RecognizerLocale, CandidatesFollowTheCodeThenUsEnglishThenTheSameLanguageInOrder)
{
    struct Case {
        std::map<std::string, std::optional<bool>> locales;
        std::string lang;
        std::optional<std::string> expected;
    } cases[] = {
        {{{"en-US", true}}, "en-IN", "en-US"},
        {{{"en-US", true}}, "en", "en-US"},
        {{{"en-US", true}}, "hinglish", std::nullopt},
        {{{"en-US", true}}, "hi", std::nullopt},
        {{{"en-IN", true}, {"en-US", true}}, "en-IN", "en-IN"},
        {{{"en-IN", false}, {"en-US", true}}, "en-IN", "en-US"},
        {{{"en-GB", true}, {"en-AU", true}, {"en-US", false}}, "en-IN", "en-AU"},
        {{{"en", true}, {"en-US", true}}, "en", "en"},
        {{{"hi-IN", true}, {"en-US", true}}, "hi", "hi-IN"},
        {{{"en-US", std::nullopt}, {"en-GB", true}}, "en-US", "en-GB"},
    };
    for (const Case& c : cases) {
        // A fresh platform per case, so no case's locales leak into the next.
        FakePlatform platform;
        platform.speech_recognizer->set_locales(c.locales);
        EXPECT_EQ(find_recognizer_locale(dictation_services(platform.services()), c.lang), c.expected) << c.lang;
    }
    // Services with nothing in them give no locale.
    EXPECT_EQ(find_recognizer_locale(DictationServices{}, "en-US"), std::nullopt);
}

TEST(VoicePermissionPrompts, OnePromptAtATimeAndSpeechAfterTheMicrophone)
{
    FakePlatform platform;
    auto open = std::make_shared<std::atomic<bool>>(false);
    platform.voice_permissions->set_states(MicPermission::Refused, SpeechAuthorization::NotDetermined);
    request_voice_permissions(dictation_services(platform.services()), open);
    // With the mic refused, only the speech prompt is shown.
    EXPECT_EQ(platform.voice_permissions->speech_prompts(), 1);
    request_voice_permissions(dictation_services(platform.services()), open);
    // While that prompt is open, a second request shows nothing more.
    EXPECT_EQ(platform.voice_permissions->speech_prompts(), 1);
    platform.voice_permissions->answer_speech(SpeechAuthorization::Denied);
    // Answering the prompt clears the open flag.
    EXPECT_FALSE(open->load());

    platform.voice_permissions->set_states(MicPermission::NotAsked, SpeechAuthorization::NotDetermined);
    request_voice_permissions(dictation_services(platform.services()), open);
    // The microphone is asked first; refusing it leaves the speech prompt count at its earlier 1.
    EXPECT_EQ(platform.voice_permissions->microphone_prompts(), 1);
    platform.voice_permissions->answer_microphone(false);
    EXPECT_FALSE(open->load());
    EXPECT_EQ(platform.voice_permissions->speech_prompts(), 1);

    platform.voice_permissions->set_states(MicPermission::Granted, SpeechAuthorization::Authorized);
    request_voice_permissions(dictation_services(platform.services()), open);
    // With both already granted, no new prompt: the totals stay at the two shown before.
    EXPECT_EQ(platform.voice_permissions->microphone_prompts() + platform.voice_permissions->speech_prompts(), 2);
    EXPECT_FALSE(open->load());
}

} // namespace
} // namespace tovan::voice_testing

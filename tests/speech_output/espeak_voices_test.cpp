// The voice lookup over the voices that espeak-ng really lists on this machine.

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"
#include "speech_output/speech_output.h"

namespace tovan {
namespace {

TEST(EspeakVoices, EveryLanguageAVoiceListsAndTheLanguageWithoutItsRegionFindIt)
{
    std::shared_ptr<SpeechSynthesizer> synthesizer = make_espeak_synthesizer();
    std::vector<SystemVoice> voices = synthesizer->voices();
    ASSERT_GT(voices.size(), 50u) << "espeak-ng lists almost no voices";
    struct {
        std::string_view lang;
        std::optional<std::string> voice;
    } cases[] = {
        {"fr", "French (France)"}, // only a further language of the French voices
        {"fr-FR", "French (France)"},
        {"fr-CA", "French (France)"},
        {"fr-BE", "French (Belgium)"},
        {"de", "German"},
        {"de-DE", "German"}, // only "de" is listed
        {"de-AT", "German"},
        {"es-MX", "Spanish (Latin America)"},
        {"pt-BR", "Portuguese (Brazil)"},
        {"pt", "Portuguese (Portugal)"},
        {"hi", "Hindi"},
        {"hi-IN", "Hindi"},
        {"en-US", "English (America)"},
        {"en-GB", "English (Great Britain)"},
        {"en-IN", "English (America)"}, // no Indian English voice
        {"en-AU", "English (America)"},
        {"en", "English (Great Britain)"}, // espeak-ng ranks it first for "en"
        {"xx", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string> found = system_voice_for(voices, c.lang);
        EXPECT_EQ(found, c.voice) << c.lang;
        if (!found) continue;
        Result<SpeechAudio> audio = synthesizer->synthesize("Tovan", *found);
        EXPECT_TRUE(audio && !audio->samples.empty()) << c.lang << ": " << (audio ? "no samples" : audio.error());
    }
}

} // namespace
} // namespace tovan

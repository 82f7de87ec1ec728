// Speech synthesis with espeak-ng, rendered in memory (synchronous mode with a callback); the
// samples are played by the platform's own playback. espeak-ng keeps global state, so every call
// into it holds one process-wide lock.

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

std::mutex& espeak_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// "en-us" becomes "en-US"; "hi" stays.
std::string bcp47_language(std::string_view language)
{
    std::string code(language);
    std::size_t dash = code.find('-');
    if (dash != std::string::npos)
        for (std::size_t i = dash + 1; i < code.size(); ++i)
            if (code[i] >= 'a' && code[i] <= 'z') code[i] = static_cast<char>(code[i] - 'a' + 'A');
    return code;
}

int collect_samples(short* samples, int count, espeak_EVENT* events)
{
    if (samples && count > 0 && events && events->user_data) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), samples, samples + count);
    }
    return 0;
}

class EspeakSynthesizer final : public SpeechSynthesizer {
public:
    std::vector<SystemVoice> voices() override
    {
        std::lock_guard lock(espeak_mutex());
        if (!initialise()) return {};
        std::vector<SystemVoice> list;
        for (const espeak_VOICE** voice = espeak_ListVoices(nullptr); voice && *voice; ++voice) {
            if (!(*voice)->name || !(*voice)->languages) continue;
            SystemVoice listed{(*voice)->name, {}};
            // Each language is a priority byte (lower is preferred) followed by the language's
            // name and its terminating zero; a zero priority ends the list.
            for (const char* at = (*voice)->languages; *at != '\0';) {
                int priority = static_cast<unsigned char>(*at++);
                std::string_view language(at);
                at += language.size() + 1;
                if (!language.empty()) listed.languages.push_back({bcp47_language(language), priority});
            }
            if (!listed.languages.empty()) list.push_back(std::move(listed));
        }
        return list;
    }

    Result<SpeechAudio> synthesize(std::string_view text, std::string_view voice) override
    {
        std::lock_guard lock(espeak_mutex());
        if (!initialise()) return fail("espeak-ng did not start");
        std::string name = voice.empty() ? std::string("en") : std::string(voice);
        if (espeak_SetVoiceByName(name.c_str()) != EE_OK) return fail("espeak-ng has no voice " + name);
        SpeechAudio audio;
        audio.sample_rate = m_sample_rate;
        std::string input(text);
        espeak_ERROR error = espeak_Synth(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                          nullptr, &audio.samples);
        if (error != EE_OK || espeak_Synchronize() != EE_OK) return fail("espeak-ng could not render the text");
        return audio;
    }

private:
    // With the lock held.
    bool initialise()
    {
        if (m_sample_rate > 0) return true;
        int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (rate <= 0) return false;
        espeak_SetSynthCallback(collect_samples);
        m_sample_rate = static_cast<unsigned>(rate);
        return true;
    }

    unsigned m_sample_rate = 0;
};

} // namespace

std::shared_ptr<SpeechSynthesizer> make_espeak_synthesizer()
{
    static std::shared_ptr<SpeechSynthesizer> synthesizer = std::make_shared<EspeakSynthesizer>();
    return synthesizer;
}

} // namespace tovan

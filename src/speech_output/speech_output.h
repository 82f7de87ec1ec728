#pragma once

// Spoken answers: the Studio sends an answer's Markdown with tovan_voice_speak; it is turned into
// speakable text and queued for the speech output thread, which speaks one text at a time (a new
// text interrupts the old one) and tells the page "speaking" when it starts and "spoken" when it
// ends. tovan_voice_quiet stops speech; starting a dictation stops it too.
//
// The speech output thread starts with the first request or stop and lives as long as the
// application's SpeechOutput (its managed state).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/command_args.h"
#include "platform/speech_synthesis.h"
#include "voice_events/voice.h"

namespace tovan {

// What speech output uses of the desktop: the synthesiser and the sound output. A request to
// speak fails ("no speech synthesizer") while either is missing.
struct SpeechOutputServices {
    std::shared_ptr<SpeechSynthesizer> synthesizer;
    std::shared_ptr<AudioPlayback> playback;
};

// Gives speech output its services; the first ones given stay.
void setup_speech_output(const AppHandle& app, SpeechOutputServices services);
// The services given at setup, or none.
SpeechOutputServices speech_output_services_of(const AppHandle& app);

struct SpeakRequest {
    std::string text; // cleaned, never empty
    std::string lang; // a language code, never "hinglish"
};

// How often the thread looks whether the sound has ended, and how long a sound that has not been
// seen playing yet may take to start.
inline constexpr std::chrono::milliseconds SPEECH_POLL{100};
inline constexpr std::chrono::seconds SPEECH_START_GRACE{2};

// The name of the system voice for `lang`: a voice that lists exactly that language (among all
// it speaks, the best ranked), else the voice of "en-US" for an English code, else a voice of the
// language without its region ("de" for "de-AT"); none leaves the synthesiser's default voice.
// Languages compare without regard to case.
std::optional<std::string> system_voice_for(const std::vector<SystemVoice>& voices, std::string_view lang);
std::optional<std::string> system_voice_for(SpeechSynthesizer* synthesizer, std::string_view lang);

class SpeechOutput {
public:
    SpeechOutput() = default;
    // Closes the request channel, so the speech output thread ends.
    ~SpeechOutput();
    SpeechOutput(const SpeechOutput&) = delete;
    SpeechOutput& operator=(const SpeechOutput&) = delete;

    // A request to speak, or none to stop. Starts the thread on first use.
    void send(std::optional<SpeakRequest> request, const Voice& voice, SpeechOutputServices services);

private:
    std::once_flag m_started;
    Channel<std::optional<SpeakRequest>> m_requests;
};

std::shared_ptr<SpeechOutput> speech_output_of(const AppHandle& app);

// Asks the speech output thread to stop speaking. Any thread.
void stop_speaking(const AppHandle& app);

// Command bodies (main thread).
void tovan_voice_speak(CommandCall& call);
void tovan_voice_quiet(CommandCall& call);
inline constexpr ArgSpec VOICE_SPEAK_ARGS[] = {{"text", ArgType::Text}, {"lang", ArgType::Text}};

// The speech output thread's body; returns when the channel is closed.
void speech_output_loop(Clock& clock, std::shared_ptr<const VoiceEmitter> events, SpeechOutputServices services,
                        Channel<std::optional<SpeakRequest>> requests);

} // namespace tovan

#pragma once

// Whether dictation can run: the microphone and speech-recognition permissions with their
// prompts (one at a time), the default input device, and the recogniser locale that serves a
// language code on this computer.
//
// Any thread. A missing service answers as a desktop without it: no permission to ask (granted),
// no input device, no recogniser.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/settings_opener.h"
#include "platform/speech_recognizer.h"
#include "platform/voice_permissions.h"

namespace tovan {

// What dictation uses of the desktop: the recogniser, the microphone, the permissions to use
// them, and the settings panes the page may ask to open.
struct DictationServices {
    std::shared_ptr<SpeechRecognizer> speech_recognizer;
    std::shared_ptr<AudioCapture> audio_capture;
    std::shared_ptr<VoicePermissions> voice_permissions;
    std::shared_ptr<SettingsOpener> settings_opener;
};

MicPermission microphone_permission(const DictationServices& services);
SpeechAuthorization speech_authorization(const DictationServices& services);
bool has_input_device(const DictationServices& services);

// Asks for whichever permission has not been asked yet, one prompt at a time: the microphone
// first, speech recognition once the microphone was answered. `prompt_open` is true while a
// prompt is in flight.
void request_voice_permissions(const DictationServices& services,
                               const std::shared_ptr<std::atomic<bool>>& prompt_open);

// Appends `identifier` to `candidates` when `supported` holds it exactly and `candidates` does not
// hold it yet.
void add_locale_candidate(const std::vector<std::string>& supported, std::vector<std::string>& candidates,
                          std::string_view identifier);

// The recogniser locale to use for `lang`: the code itself, "en-US" for an English code, then
// the listed five-character locales of the same language in byte order; the first that exists
// and runs on this computer. None for "hinglish" or a language without such a recogniser.
std::optional<std::string> find_recognizer_locale(const DictationServices& services, std::string_view lang);

} // namespace tovan

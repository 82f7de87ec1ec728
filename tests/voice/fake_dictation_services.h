#pragma once

// The dictation's share of a set of (fake) desktop services, as the program hands it out.

#include "platform/platform.h"
#include "voice/voice_access.h"

namespace tovan::voice_testing {

inline DictationServices dictation_services(const PlatformServices& platform)
{
    return DictationServices{platform.speech_recognizer, platform.audio_capture, platform.voice_permissions,
                             platform.settings_opener};
}

} // namespace tovan::voice_testing

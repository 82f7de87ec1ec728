#pragma once

// The microphone and speech-recognition permissions of the application, and their prompts.
// Any thread; the answers of the prompts arrive on threads the system chooses.

#include <cstdint>
#include <functional>

namespace tovan {

enum class MicPermission : std::uint8_t {
    NotAsked = 0,
    Refused = 1, // refused or restricted
    Granted = 2,
};

// The speech-recognition authorisation as the system words it.
enum class SpeechAuthorization : std::uint8_t {
    NotDetermined = 0,
    Denied = 1,
    Restricted = 2,
    Authorized = 3,
};

class VoicePermissions {
public:
    virtual ~VoicePermissions() = default;
    virtual MicPermission microphone_permission() = 0;
    virtual SpeechAuthorization speech_authorization() = 0;
    // Opens the system's prompt; `answer` gets whether the microphone was granted.
    virtual void request_microphone(std::function<void(bool granted)> answer) = 0;
    virtual void request_speech(std::function<void(SpeechAuthorization)> answer) = 0;
};

} // namespace tovan

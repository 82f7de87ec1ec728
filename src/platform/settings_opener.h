#pragma once

// Opens the desktop's own settings where the user manages voices and the microphone. Any thread.

#include <string_view>

#include "base/result.h"

namespace tovan {

enum class SettingsPane {
    Voices,            // where the system's voices are managed
    SpeechRecognition, // the speech-recognition permission
    Microphone,        // the microphone permission and input device
};

class SettingsOpener {
public:
    virtual ~SettingsOpener() = default;
    // Fails with a short reason when this desktop has no such settings or they did not open.
    virtual Status open(SettingsPane pane) = 0;
};

} // namespace tovan

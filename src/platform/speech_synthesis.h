#pragma once

// Speech output: the system's voices, text rendered to samples in memory, and playback of
// samples on the default output device.
//
// Any thread; a synthesiser or a playback is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan {

struct VoiceLanguage {
    // A BCP 47 code with the region in upper case ("en-US", "hi").
    std::string code;
    // How well the voice suits the language among the voices that list it, lower first; 0 where
    // the synthesiser ranks nothing.
    int rank = 0;
};

struct SystemVoice {
    // What the synthesiser calls the voice.
    std::string name;
    // Every language the voice speaks, its own first.
    std::vector<VoiceLanguage> languages;
};

struct SpeechAudio {
    unsigned sample_rate = 0;
    std::vector<std::int16_t> samples; // mono
};

class SpeechSynthesizer {
public:
    virtual ~SpeechSynthesizer() = default;
    virtual std::vector<SystemVoice> voices() = 0;
    // Renders `text` with the voice named `voice` (the synthesiser's default voice when empty).
    virtual Result<SpeechAudio> synthesize(std::string_view text, std::string_view voice) = 0;
};

class Playback {
public:
    virtual ~Playback() = default;
    // Sound is still being played (or about to start).
    virtual bool playing() = 0;
    // The sound system's error text once the sound broke off before its end (the sound server
    // went away); `playing` then answers false. None while it plays, after its end or a stop.
    virtual std::optional<std::string> failure() = 0;
    // Silences the sound at once; `playing` answers false afterwards.
    virtual void stop() = 0;
};

class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    // Starts playing `audio` on the default output device and returns without waiting for it.
    // Fails with the sound system's error text (no sound server, for one).
    virtual Result<std::unique_ptr<Playback>> play(SpeechAudio audio) = 0;
};

} // namespace tovan

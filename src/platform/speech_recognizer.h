#pragma once

// The on-device speech recogniser: which locales it knows, and recognition sessions fed with
// captured audio (16 kHz, mono, signed 16-bit samples).
//
// Any thread. A session's result handler runs on a thread of the recogniser's own, never on the
// thread that feeds audio or ends the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan {

// What a session reports: a partial or final text, or no text at all when recognition failed.
struct RecognitionResult {
    std::optional<std::string> text;
    bool is_final = false;
};

class Recognition {
public:
    using ResultHandler = std::function<void(RecognitionResult)>;

    virtual ~Recognition() = default;
    // Audio for the recogniser; it may be given before the recogniser is ready and is kept.
    virtual void append_audio(std::span<const std::int16_t> samples) = 0;
    // No more audio: the recogniser reports its final text for what it was given.
    virtual void end_audio() = 0;
    // Stops the session; no result is reported after this returns.
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // The identifiers of the locales the recogniser lists ("en-US"), in no particular order.
    virtual std::vector<std::string> supported_locales() = 0;
    // Whether the locale's recogniser runs on this computer; none when there is no recogniser
    // for it at all.
    virtual std::optional<bool> supports_on_device(std::string_view locale) = 0;
    // Starts recognising in `locale`; `on_result` gets partial texts as they change and the
    // final one after `end_audio`.
    virtual Result<std::unique_ptr<Recognition>> start(std::string_view locale,
                                                       Recognition::ResultHandler on_result) = 0;
};

} // namespace tovan

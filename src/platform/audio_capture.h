#pragma once

// The default microphone: whether there is one, and capturing it as 16 kHz mono signed 16-bit
// samples in chunks of `AUDIO_CHUNK_FRAMES` frames.
//
// Any thread. Chunks, and the news that the capture was lost, arrive on a capture thread of the
// service's own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace tovan {

inline constexpr unsigned AUDIO_SAMPLE_RATE = 16000;
inline constexpr std::size_t AUDIO_CHUNK_FRAMES = 1024;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Stops the audio; no chunk is delivered after this returns. A second call does nothing.
    virtual void stop() = 0;
};

class AudioCapture {
public:
    using ChunkHandler = std::function<void(std::span<const std::int16_t>)>;
    // The capture broke off by itself (the sound server went away), with the sound system's
    // error text; called at most once, and never after the stream's stop returns.
    using LostHandler = std::function<void(std::string error)>;

    virtual ~AudioCapture() = default;

    // The system has a default input device that is a real source (not the echo of an output).
    // Answers quickly, also when there is no sound system at all (false).
    virtual bool has_input_device() = 0;
    // Starts capturing the default input device. Fails with the sound system's error text.
    virtual Result<std::unique_ptr<CaptureStream>> start(ChunkHandler on_chunk, LostHandler on_lost) = 0;
};

} // namespace tovan

#pragma once

// Dictation: one at a time, on a dictation thread driven only by VoiceCommand messages. The
// voice commands and the push-to-talk listener send Start, Stop and Cancel; the recogniser's
// results come back as Heard. For each Start the thread checks the permissions, the input
// device and the language, captures the default microphone into the recogniser, and reports
// "start", "live" while words come in, and finally "done", "cancel" or "error".
//
// While a dictation runs the thread never waits more than 30 ms for a command, so Stop, Cancel
// and the quiet rule are handled within about 30 ms.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/set_once.h"
#include "platform/platform.h"
#include "voice/voice_events.h"

namespace tovan {

struct StartCommand {
    std::string_view source; // "button" or "shortcut"
    std::string lang;
};
struct StopCommand {
    bool send = false; // when the text is final, the page should send it
};
struct CancelCommand {};
struct HeardCommand {
    std::uint64_t number = 0;        // the dictation it belongs to
    std::optional<std::string> text; // none: the recogniser failed
    bool is_final = false;
};
// The microphone's capture broke off by itself (the sound server went away).
struct CaptureLostCommand {
    std::uint64_t number = 0; // the dictation it belongs to
    std::string error;        // the sound system's
};
using VoiceCommand = std::variant<StartCommand, StopCommand, CancelCommand, HeardCommand, CaptureLostCommand>;

// Logs events and hands them to the sink once one is set. Any thread.
class VoiceEmitter {
public:
    bool set_sink(VoiceEventSink sink) { return m_sink.set(std::move(sink)); }
    void emit(VoiceEvent event) const;

private:
    SetOnce<VoiceEventSink> m_sink;
};

// How long after the release a pending partial text is waited for, and the longest dictation.
inline constexpr std::chrono::milliseconds DICTATION_QUIET{900};
inline constexpr std::chrono::seconds DICTATION_LIMIT{120};
inline constexpr std::chrono::milliseconds DICTATION_POLL{30};

// The running dictation.
struct Dictation {
    std::vector<std::string> finals; // trimmed, none empty
    std::string partial;             // trimmed; empty when none is pending
    std::optional<Instant> released_at;
    bool send = false;
    std::string_view source;
    bool finished = false;
};

// The finals in order, then the partial when not empty, joined with one space.
std::string joined_transcript(const Dictation& dictation);
// Marks the dictation finished and answers its "done" event.
VoiceEvent finish_dictation(Dictation& dictation, bool send);
// After the release: "done" at once when no partial is pending, or once 0.9 s have passed since
// the release; nothing before the release or after the end.
std::optional<VoiceEvent> check_release_quiet(Dictation& dictation, Instant now);

// What the dictation thread works with.
struct DictationContext {
    Clock* clock = nullptr;
    std::shared_ptr<const VoiceEmitter> events;
    std::shared_ptr<PlatformServices> platform;
    std::shared_ptr<std::atomic<bool>> prompt_open;
    Channel<VoiceCommand> commands;
};

// The dictation thread's body; returns when the channel is closed.
void dictation_loop(DictationContext context);

} // namespace tovan

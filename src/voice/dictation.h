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
#include "framework/app_handle.h"
#include "voice/voice_access.h"
#include "voice_events/voice.h"

namespace tovan {

struct StartCommand {
    VoiceSource source = VoiceSource::Button; // the button or the shortcut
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
    VoiceSource source = VoiceSource::Button;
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
    DictationServices services;
    std::shared_ptr<std::atomic<bool>> prompt_open;
    Channel<VoiceCommand> commands;
};

// The dictation thread's body; returns when the channel is closed.
void dictation_loop(DictationContext context);

// How the voice commands drive the dictation thread, one per application (its managed state): the
// channel of commands and the permission-prompt flag. The thread starts with the first command
// and ends when this is destroyed. Any thread.
class DictationControl {
public:
    DictationControl() = default;
    // Closes the channel, so the dictation thread ends.
    ~DictationControl();
    DictationControl(const DictationControl&) = delete;
    DictationControl& operator=(const DictationControl&) = delete;

    // Sends a command to the dictation thread, starting it the first time with `voice`'s clock,
    // thread starter and events, and with `services`.
    void send(VoiceCommand command, const Voice& voice, DictationServices services);

    // True while a permission prompt is in flight; shared with the prompts' answers.
    std::shared_ptr<std::atomic<bool>> permission_prompt_open() const { return m_prompt_open; }

private:
    std::shared_ptr<std::atomic<bool>> m_prompt_open = std::make_shared<std::atomic<bool>>(false);
    std::once_flag m_started;
    Channel<VoiceCommand> m_commands;
};

std::shared_ptr<DictationControl> dictation_of(const AppHandle& app);

// Gives dictation and the voice commands the desktop's services; the first ones given stay.
// Without them they answer as on a desktop that has none (see voice_access.h).
void setup_dictation(const AppHandle& app, DictationServices services);
// The services given at setup, or none.
DictationServices dictation_services_of(const AppHandle& app);

// Sends a command to the application's dictation thread.
void send_voice_command(const AppHandle& app, VoiceCommand command);
// Sends Start with a copy of the language code and the source (the button or the shortcut).
void start_listening(const AppHandle& app, std::string_view lang, VoiceSource source);

} // namespace tovan

#pragma once

// The voice features' shared state, one per application (its managed state): the event sink,
// the stored settings, the permission-prompt flag, and the channel to the dictation thread.
// The program gets the system clock and detached threads; a test registers its own Voice first
// (the first value registered stays) with a manual clock and threads it can wait for.
//
// Every member may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/set_once.h"
#include "framework/app_handle.h"
#include "platform/platform.h"
#include "voice/dictation.h"
#include "voice_events/voice_events.h"

namespace tovan {

// Starts a plain thread running `body`; the program's starts a detached one and ends the process
// with "failed to spawn thread" when the system refuses.
using VoiceThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;

struct VoiceRuntime {
    Clock* clock = &system_clock();
    VoiceThreadStarter start_thread;
};

VoiceRuntime system_voice_runtime();

class Voice {
public:
    explicit Voice(VoiceRuntime runtime = system_voice_runtime());
    // Closes the dictation channel, so the dictation thread ends.
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    Clock& clock() const { return *m_runtime.clock; }
    const VoiceThreadStarter& thread_starter() const { return m_runtime.start_thread; }

    // Fills the event sink once; later sinks are dropped (false).
    bool set_event_sink(VoiceEventSink sink);
    // Writes the event's log line, then hands the event to the sink on this thread, or drops it
    // while no sink is set.
    void emit(VoiceEvent event) const;
    // The emitting side alone, for threads that must not keep the Voice itself.
    std::shared_ptr<const VoiceEmitter> emitter() const { return m_emitter; }

    // A copy of the stored settings, or the defaults ("en-IN", not ready) before any was stored.
    VoiceSettings settings_snapshot() const;
    // Replaces the stored settings as a whole.
    void store_settings(VoiceSettings settings);
    // The stored settings, or none before the first store.
    std::optional<VoiceSettings> stored_settings() const;

    // True while a permission prompt is in flight; shared with the prompts' answers.
    std::shared_ptr<std::atomic<bool>> permission_prompt_open() const { return m_prompt_open; }

    // Sends a command to the dictation thread, starting it with `platform` the first time.
    void send_voice_command(VoiceCommand command, std::shared_ptr<PlatformServices> platform);

private:
    VoiceRuntime m_runtime;
    std::shared_ptr<VoiceEmitter> m_emitter = std::make_shared<VoiceEmitter>();
    mutable std::mutex m_settings_mutex;
    std::optional<VoiceSettings> m_settings;
    std::shared_ptr<std::atomic<bool>> m_prompt_open = std::make_shared<std::atomic<bool>>(false);
    std::once_flag m_dictation_started;
    Channel<VoiceCommand> m_commands;
};

// The application's Voice, registering one with the system runtime on first use.
std::shared_ptr<Voice> voice_of(const AppHandle& app);

// The registered platform services, or an empty set (every service missing).
std::shared_ptr<PlatformServices> platform_of(const AppHandle& app);

// Shorthands on the application's Voice.
void emit_voice_event(const AppHandle& app, VoiceEvent event);
VoiceSettings voice_settings_snapshot(const AppHandle& app);
void send_voice_command(const AppHandle& app, VoiceCommand command);
// Sends Start with a copy of the language code and the source ("button" or "shortcut").
void start_listening(const AppHandle& app, std::string_view lang, std::string_view source);

} // namespace tovan

#pragma once

// The voice features' shared state, one per application (its managed state): how their threads
// are started and timed, the event sink, and the stored settings. Dictation, speech output and
// the speech downloads all report through it. The program gets the system clock and detached
// threads; a test registers its own Voice first (the first value registered stays) with a manual
// clock and threads it can wait for.
//
// Every member may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/set_once.h"
#include "base/thread.h"
#include "framework/app_handle.h"
#include "voice_events/voice_events.h"

namespace tovan {

// Starts a plain thread running `body`; the program's starts a detached one and ends the process
// with "failed to spawn thread" when the system refuses.
using VoiceThreadStarter = ThreadStarter;

struct VoiceRuntime {
    Clock* clock = &system_clock();
    VoiceThreadStarter start_thread;
};

VoiceRuntime system_voice_runtime();

// Logs events and hands them to the sink once one is set. Any thread.
class VoiceEmitter {
public:
    bool set_sink(VoiceEventSink sink) { return m_sink.set(std::move(sink)); }
    void emit(VoiceEvent event) const;

private:
    SetOnce<VoiceEventSink> m_sink;
};

class Voice {
public:
    explicit Voice(VoiceRuntime runtime = system_voice_runtime());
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

private:
    VoiceRuntime m_runtime;
    std::shared_ptr<VoiceEmitter> m_emitter = std::make_shared<VoiceEmitter>();
    mutable std::mutex m_settings_mutex;
    std::optional<VoiceSettings> m_settings;
};

// The application's Voice, registering one with the system runtime on first use.
std::shared_ptr<Voice> voice_of(const AppHandle& app);

// Runs `work` on the main thread without waiting for it: at once when called there, otherwise
// queued behind the work posted before it, so that the work sent from one thread keeps its
// order. Dropped when the event loop has ended. For work whose answer nobody needs.
void run_on_main_thread_without_waiting(const AppHandle& app, std::function<void()> work);

// Shorthands on the application's Voice.
void emit_voice_event(const AppHandle& app, VoiceEvent event);
VoiceSettings voice_settings_snapshot(const AppHandle& app);

} // namespace tovan

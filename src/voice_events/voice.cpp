/*
 * Implements the application's Voice and its event emitter. emit writes the log line first and
 * hands the event on only once a sink has been set. A Voice built with an incomplete runtime is
 * completed with the system clock and thread starter. One mutex guards the settings, so each read
 * returns a whole copy. voice_of registers the Voice on first use, and
 * run_on_main_thread_without_waiting runs work at once on the main thread and posts it otherwise.
 */
#include "voice_events/voice.h"

#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace tovan {

VoiceRuntime system_voice_runtime()
{
    VoiceRuntime runtime;
    runtime.clock = &system_clock();
    runtime.start_thread = spawn_thread_or_die;
    return runtime;
}

void VoiceEmitter::emit(VoiceEvent event) const
{
    log_line(LogLevel::Info, log_prefix::voice, voice_event_log_text(event));
    // Two checks: the sink may not be set yet, or it may be set but hold no function.
    if (const VoiceEventSink* sink = m_sink.get(); sink && *sink) (**sink)(std::move(event));
}

Voice::Voice(VoiceRuntime runtime) : m_runtime(std::move(runtime))
{
    // Either field left empty takes the program's default, so clock() and thread_starter() always
    // have something to use.
    if (!m_runtime.clock) m_runtime.clock = &system_clock();
    if (!m_runtime.start_thread) m_runtime.start_thread = system_voice_runtime().start_thread;
}

bool Voice::set_event_sink(VoiceEventSink sink) { return m_emitter->set_sink(std::move(sink)); }

void Voice::emit(VoiceEvent event) const { m_emitter->emit(std::move(event)); }

VoiceSettings Voice::settings_snapshot() const
{
    std::lock_guard lock(m_settings_mutex);
    return m_settings.value_or(VoiceSettings{});
}

void Voice::store_settings(VoiceSettings settings)
{
    std::lock_guard lock(m_settings_mutex);
    m_settings = std::move(settings);
}

std::optional<VoiceSettings> Voice::stored_settings() const
{
    std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

std::shared_ptr<Voice> voice_of(const AppHandle& app) { return app.state_or_default<Voice>(); }

void run_on_main_thread_without_waiting(const AppHandle& app, std::function<void()> work)
{
    if (app.on_main_thread())
        work();
    else
        (void)app.post(std::move(work));
}

void emit_voice_event(const AppHandle& app, VoiceEvent event) { voice_of(app)->emit(std::move(event)); }

VoiceSettings voice_settings_snapshot(const AppHandle& app) { return voice_of(app)->settings_snapshot(); }

} // namespace tovan

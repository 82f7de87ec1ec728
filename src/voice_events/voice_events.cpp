/*
 * Builds the voice events, names their kinds and sources, and turns each event into the JSON
 * record the page receives and into a log line. Every constructor goes through make_event, so
 * text, code and percentage stay empty unless the event carries them. make_page_event_sink wraps a
 * PageEventQueue, which collects page scripts from any thread. The queue runs them on the main
 * thread in sending order, and only while the main window shows the Studio main page.
 * parse_language_code checks the language codes the commands accept.
 */
#include "voice_events/voice_events.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/url.h"
#include "framework/window.h"
#include "shell/callers.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"
#include "voice_events/voice.h"

namespace tovan {
namespace {

struct ErrorSentence {
    std::string_view code;
    std::string_view text;
};

// voice_error_sentence looks entries up by code; a code not listed gives an empty sentence.
constexpr ErrorSentence ERROR_SENTENCES[] = {
    {MIC_OFF_CODE, "The microphone or speech recognition is off for Tovan in macOS System Settings. Turn both on, "
                   "then hold the mic again."},
    {ASK_CODE, "Answer the Mac's questions about the microphone and speech recognition, then hold the mic again."},
    {NO_MIC_CODE, "No microphone was found. Plug one in, then hold the mic again."},
    {NO_LANGUAGE_CODE, "This computer has no speech recognizer for that language. Choose English in the message "
                       "options."},
    {FAILED_CODE, "Tovan couldn't hear that. Hold the mic and try again."},
};

// ASCII-only letter tests, independent of the C locale, used by parse_language_code.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

std::string_view voice_error_sentence(std::string_view code)
{
    for (const ErrorSentence& entry : ERROR_SENTENCES)
        if (entry.code == code) return entry.text;
    return {};
}

std::string_view voice_event_kind_name(VoiceEventKind kind)
{
    switch (kind) {
    case VoiceEventKind::Start:
        return "start";
    case VoiceEventKind::Live:
        return "live";
    case VoiceEventKind::Done:
        return "done";
    case VoiceEventKind::Cancel:
        return "cancel";
    case VoiceEventKind::Error:
        return "error";
    case VoiceEventKind::Explain:
        return "explain";
    case VoiceEventKind::Speaking:
        return "speaking";
    case VoiceEventKind::Spoken:
        return "spoken";
    case VoiceEventKind::Model:
        return "model";
    case VoiceEventKind::VoiceModel:
        return "voice-model";
    }
    // Reached only for a value outside the enumeration; the empty name then appears in both the
    // record and the log line.
    return {};
}

std::string_view voice_source_name(VoiceSource source)
{
    switch (source) {
    case VoiceSource::Button:
        return "button";
    case VoiceSource::Shortcut:
        return "shortcut";
    case VoiceSource::Answer:
        return "answer";
    case VoiceSource::Settings:
        return "settings";
    }
    return {};
}

namespace {

VoiceEvent make_event(VoiceEventKind kind, VoiceSource source, std::string text = {}, bool send = false,
                      std::string_view code = {}, std::optional<std::uint8_t> pct = std::nullopt)
{
    // The fields follow VoiceEvent's declaration order: kind, text, send, source, code, pct.
    return VoiceEvent{kind, std::move(text), send, source, std::string(code), pct};
}

VoiceEventKind download_kind(SpeechDownloadKind download)
{
    return download == SpeechDownloadKind::Model ? VoiceEventKind::Model : VoiceEventKind::VoiceModel;
}

} // namespace

VoiceEvent dictation_started(VoiceSource source) { return make_event(VoiceEventKind::Start, source); }

VoiceEvent dictation_heard(VoiceSource source, std::string text)
{
    return make_event(VoiceEventKind::Live, source, std::move(text));
}

VoiceEvent dictation_done(VoiceSource source, std::string text, bool send)
{
    return make_event(VoiceEventKind::Done, source, std::move(text), send);
}

VoiceEvent dictation_cancelled(VoiceSource source) { return make_event(VoiceEventKind::Cancel, source); }

VoiceEvent voice_error_event(std::string_view code, VoiceSource source, std::string_view message)
{
    return make_event(VoiceEventKind::Error, source, std::string(message), false, code);
}

// Explain always carries the Shortcut source, as on_push_to_talk sends it when a held key finds
// voice not ready.
VoiceEvent explain_event() { return make_event(VoiceEventKind::Explain, VoiceSource::Shortcut); }

VoiceEvent answer_speaking_event() { return make_event(VoiceEventKind::Speaking, VoiceSource::Answer); }

VoiceEvent answer_spoken_event() { return make_event(VoiceEventKind::Spoken, VoiceSource::Answer); }

VoiceEvent download_progress_event(SpeechDownloadKind download, std::uint8_t pct)
{
    // Download events carry their stage in code ("progress", "ready" or "failed") and always have
    // the Settings source.
    return make_event(download_kind(download), VoiceSource::Settings, {}, false, "progress", pct);
}

VoiceEvent download_ready_event(SpeechDownloadKind download, std::optional<std::uint8_t> pct)
{
    return make_event(download_kind(download), VoiceSource::Settings, {}, false, "ready", pct);
}

VoiceEvent download_failed_event(SpeechDownloadKind download, std::string sentence)
{
    return make_event(download_kind(download), VoiceSource::Settings, std::move(sentence), false, "failed");
}

namespace {

nlohmann::ordered_json voice_event_record(const VoiceEvent& event)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = std::string(voice_event_kind_name(event.kind));
    // Empty text and code and a missing pct are left out, while kind, send and source are always
    // written. For example, a model progress event at 40 gives kind "model", send false, source
    // "settings", code "progress" and pct 40.
    if (!event.text.empty()) json["text"] = event.text;
    json["send"] = event.send;
    json["source"] = std::string(voice_source_name(event.source));
    if (!event.code.empty()) json["code"] = event.code;
    if (event.pct) json["pct"] = *event.pct;
    return json;
}

} // namespace

std::string voice_event_json(const VoiceEvent& event) { return to_json_text(voice_event_record(event)); }

std::string voice_event_log_text(const VoiceEvent& event)
{
    return "event " + std::string(voice_event_kind_name(event.kind)) +
           " source=" + std::string(voice_source_name(event.source)) + " code=" + event.code +
           " send=" + (event.send ? "true" : "false");
}

namespace {

// The events on their way to the page, in the order they were sent, whichever thread sent them.
// Another thread queues its event and posts a delivery; the main thread delivers at once, but
// only after whatever still waits, so an event sent there never overtakes one sent earlier.
class PageEventQueue : public std::enable_shared_from_this<PageEventQueue> {
public:
    PageEventQueue(AppHandle app, std::uint16_t studio_port) : m_app(std::move(app)), m_studio_port(studio_port) {}

    void send(const VoiceEvent& event)
    {
        // The script is built on the sending thread, so the main thread only has to run it.
        std::string script = page_function_script_with_record("tovanVoiceHeard", voice_event_record(event));
        {
            std::lock_guard lock(m_mutex);
            m_scripts.push_back(std::move(script));
        }
        // On the main thread the queue is drained at once, together with anything other threads
        // queued earlier, so this event runs after them.
        if (m_app.on_main_thread()) {
            deliver_waiting();
        } else if (!m_app.post([self = shared_from_this()] { self->deliver_waiting(); })) {
            // The loop has ended: nothing will ever deliver what waits.
            std::lock_guard lock(m_mutex);
            m_scripts.clear();
        }
    }

private:
    // Main thread. The page is checked and called in one piece of work, so no navigation can
    // come between the two.
    void deliver_waiting()
    {
        std::deque<std::string> scripts;
        {
            std::lock_guard lock(m_mutex);
            // Swapping under the lock takes the whole backlog at once. A delivery posted for
            // events already taken this way finds the queue empty and returns.
            scripts.swap(m_scripts);
        }
        if (scripts.empty()) return;
        std::optional<Window> main = m_app.get_window(main_window_label);
        // Without a main window, or when it is not on the Studio main page, the taken scripts are
        // dropped rather than kept for later.
        if (!main) return;
        Result<std::string> url_text = main->url();
        if (!url_text) return;
        Result<Url> url = parse_url(*url_text);
        if (!url || !is_studio_main_page(main_window_label, *url, m_studio_port)) return;
        // eval results are ignored, so one failing script does not stop the ones after it.
        for (const std::string& script : scripts) (void)main->eval(script);
    }

    const AppHandle m_app;
    const std::uint16_t m_studio_port;
    std::mutex m_mutex;
    std::deque<std::string> m_scripts; // guarded by m_mutex
};

} // namespace

VoiceEventSink make_page_event_sink(AppHandle app, std::uint16_t studio_port)
{
    auto queue = std::make_shared<PageEventQueue>(std::move(app), studio_port);
    // The sink owns the queue, and each pending delivery holds a shared_from_this copy, so the
    // queue outlives the sink until those deliveries have run.
    return std::make_shared<const std::function<void(VoiceEvent)>>(
        [queue = std::move(queue)](VoiceEvent event) { queue->send(event); });
}

std::optional<std::string> parse_language_code(std::string_view text)
{
    // Accepts HINGLISH, two lowercase letters such as "en", or the five-character form such as
    // "en-IN"; "EN", "en-in" and "en_IN" are refused.
    bool accepted = text == HINGLISH || (text.size() == 2 && is_lower(text[0]) && is_lower(text[1])) ||
                    (text.size() == 5 && is_lower(text[0]) && is_lower(text[1]) && text[2] == '-' &&
                     is_upper(text[3]) && is_upper(text[4]));
    if (!accepted) return std::nullopt;
    return std::string(text);
}

} // namespace tovan

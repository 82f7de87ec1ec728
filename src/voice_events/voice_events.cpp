#include "voice_events/voice_events.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/url.h"
#include "framework/window.h"
#include "shell/callers.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"

namespace tovan {
namespace {

struct ErrorSentence {
    std::string_view code;
    std::string_view text;
};

constexpr ErrorSentence ERROR_SENTENCES[] = {
    {MIC_OFF_CODE, "The microphone or speech recognition is off for Tovan in macOS System Settings. Turn both on, "
                   "then hold the mic again."},
    {ASK_CODE, "Answer the Mac's questions about the microphone and speech recognition, then hold the mic again."},
    {NO_MIC_CODE, "No microphone was found. Plug one in, then hold the mic again."},
    {NO_LANGUAGE_CODE, "This computer has no speech recognizer for that language. Choose English in the message "
                       "options."},
    {FAILED_CODE, "Tovan couldn't hear that. Hold the mic and try again."},
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

std::string_view voice_error_sentence(std::string_view code)
{
    for (const ErrorSentence& entry : ERROR_SENTENCES)
        if (entry.code == code) return entry.text;
    return {};
}

VoiceEvent voice_error_event(std::string_view code, std::string_view source, std::string_view message)
{
    return VoiceEvent{"error", std::string(message), false, source, code, std::nullopt};
}

namespace {

nlohmann::ordered_json voice_event_record(const VoiceEvent& event)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = std::string(event.kind);
    if (!event.text.empty()) json["text"] = event.text;
    json["send"] = event.send;
    json["source"] = std::string(event.source);
    if (!event.code.empty()) json["code"] = std::string(event.code);
    if (event.pct) json["pct"] = *event.pct;
    return json;
}

} // namespace

std::string voice_event_json(const VoiceEvent& event)
{
    return to_json_text(voice_event_record(event));
}

std::string voice_event_log_text(const VoiceEvent& event)
{
    return "event " + std::string(event.kind) + " source=" + std::string(event.source) +
           " code=" + std::string(event.code) + " send=" + (event.send ? "true" : "false");
}

void deliver_voice_event(const AppHandle& app, std::uint16_t studio_port, const VoiceEvent& event)
{
    std::optional<Window> main = app.get_window(main_window_label);
    if (!main) return;
    Result<std::string> url_text = main->url();
    if (!url_text) return;
    Result<Url> url = parse_url(*url_text);
    if (!url || !is_studio_main_page(main_window_label, *url, studio_port)) return;
    call_page_function_with_record(app, main_window_label, "tovanVoiceHeard", voice_event_record(event));
}

VoiceEventSink make_page_event_sink(AppHandle app, std::uint16_t studio_port)
{
    return std::make_shared<const std::function<void(VoiceEvent)>>(
        [app = std::move(app), studio_port](VoiceEvent event) { deliver_voice_event(app, studio_port, event); });
}

std::optional<std::string> parse_language_code(std::string_view text)
{
    bool accepted = text == HINGLISH || (text.size() == 2 && is_lower(text[0]) && is_lower(text[1])) ||
                    (text.size() == 5 && is_lower(text[0]) && is_lower(text[1]) && text[2] == '-' &&
                     is_upper(text[3]) && is_upper(text[4]));
    if (!accepted) return std::nullopt;
    return std::string(text);
}

} // namespace tovan

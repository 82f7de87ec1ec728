#pragma once

// How the outcomes of the voice features reach the Studio page, and the shared voice settings.
//
// Every outcome (a dictation starting, words heard, a dictation ending or failing, an answer
// being spoken, a download moving on, finishing or failing) is one VoiceEvent. Whoever produces
// one hands it to `Voice::emit` (voice.h), which logs it and passes it to the event sink; the
// program's sink (`deliver_voice_event`) calls window.tovanVoiceHeard in the main window while it
// shows the Studio's main page. Nothing waits for the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"

namespace tovan {

struct VoiceEvent {
    std::string_view kind;   // "start", "live", "done", "cancel", "error", "explain", "speaking", ...
    std::string text;        // heard text, an error sentence or a download failure sentence
    bool send = false;       // a finished dictation: the page should send the message at once
    std::string_view source; // "button", "shortcut", "answer" or "settings"
    std::string_view code;   // status code of errors and downloads; empty for none
    std::optional<std::uint8_t> pct; // download percentage
};

// The dictation error codes and their sentences.
inline constexpr std::string_view MIC_OFF_CODE = "mic-off";
inline constexpr std::string_view ASK_CODE = "ask";
inline constexpr std::string_view NO_MIC_CODE = "no-mic";
inline constexpr std::string_view NO_LANGUAGE_CODE = "no-language";
inline constexpr std::string_view FAILED_CODE = "failed";

// The sentence that goes with a dictation error code; empty for any other text.
std::string_view voice_error_sentence(std::string_view code);

// kind "error" with that code and source, the message as text, send false, no pct.
VoiceEvent voice_error_event(std::string_view code, std::string_view source, std::string_view message);

// One compact JSON object: "kind", "text" (only when not empty), "send", "source", "code" (only
// when not empty), "pct" (only when set).
std::string voice_event_json(const VoiceEvent& event);

// "event <kind> source=<source> code=<code> send=<true|false>"
std::string voice_event_log_text(const VoiceEvent& event);

// The process's event sink: shared, callable from any thread with the event by value.
using VoiceEventSink = std::shared_ptr<const std::function<void(VoiceEvent)>>;

// The program's sink: the event as JSON to window.tovanVoiceHeard in the main window, only while
// that window shows the Studio's main page on `studio_port`. Any thread; the URL is read and
// the script evaluated on the main thread. Never reports anything.
void deliver_voice_event(const AppHandle& app, std::uint16_t studio_port, const VoiceEvent& event);
VoiceEventSink make_page_event_sink(AppHandle app, std::uint16_t studio_port);

// A language code the voice commands accept: "hinglish", two lower-case ASCII letters ("en"),
// or two lower-case letters, "-" and two upper-case letters ("en-IN"). Answers the text
// unchanged, or none.
std::optional<std::string> parse_language_code(std::string_view text);

// The language used wherever no valid code is at hand.
inline constexpr std::string_view DEFAULT_VOICE_LANGUAGE = "en-IN";
// Speech output and the voice lookup use the default language in place of "hinglish".
inline constexpr std::string_view HINGLISH = "hinglish";

struct VoiceSettings {
    std::string lang = std::string(DEFAULT_VOICE_LANGUAGE);
    // The page has said that voice input is set up; push-to-talk dictates only then.
    bool ready = false;
    // Kept for the page; nothing here reads it.
    bool whisper_english = false;

    bool operator==(const VoiceSettings&) const = default;
};

} // namespace tovan

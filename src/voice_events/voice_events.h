#pragma once

// How the outcomes of the voice features reach the Studio page, and the shared voice settings.
//
// Every outcome (a dictation starting, words heard, a dictation ending or failing, an answer
// being spoken, a download moving on, finishing or failing) is one VoiceEvent. Whoever produces
// one hands it to `Voice::emit` (voice.h), which logs it and passes it to the event sink; the
// program's sink (`make_page_event_sink`) calls window.tovanVoiceHeard in the main window while it
// shows the Studio's main page. Nothing waits for the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"

namespace tovan {

// What happened. The page reads the kind's name ("start", "live", ...).
enum class VoiceEventKind : std::uint8_t {
    Start,      // "start": a dictation began
    Live,       // "live": the text heard so far
    Done,       // "done": the dictation's final text
    Cancel,     // "cancel": the dictation was abandoned
    Error,      // "error": the dictation could not start or failed; the code says why
    Explain,    // "explain": push-to-talk while voice input is not set up
    Speaking,   // "speaking": an answer began to sound
    Spoken,     // "spoken": the answer ended
    Model,      // "model": the speech model's download
    VoiceModel, // "voice-model": the voice pack's download
};

// Who started what the event reports.
enum class VoiceSource : std::uint8_t {
    Button,   // "button": the page's microphone button
    Shortcut, // "shortcut": the push-to-talk keys
    Answer,   // "answer": an answer being spoken
    Settings, // "settings": a download asked for in the voice settings
};

std::string_view voice_event_kind_name(VoiceEventKind kind);
std::string_view voice_source_name(VoiceSource source);

// One outcome, owning everything it holds, so that it may travel to any thread. Build it with
// the functions below: each builds one of the events that exist, and no other is ever built.
struct VoiceEvent {
    VoiceEventKind kind = VoiceEventKind::Start;
    std::string text;  // heard text, an error sentence or a download failure sentence; may be empty
    bool send = false; // "done": the page should send the message at once
    VoiceSource source = VoiceSource::Button;
    std::string code;                // status code of errors and downloads; empty for none
    std::optional<std::uint8_t> pct; // download percentage, 0 to 100
};

// The dictation error codes and their sentences.
inline constexpr std::string_view MIC_OFF_CODE = "mic-off";
inline constexpr std::string_view ASK_CODE = "ask";
inline constexpr std::string_view NO_MIC_CODE = "no-mic";
inline constexpr std::string_view NO_LANGUAGE_CODE = "no-language";
inline constexpr std::string_view FAILED_CODE = "failed";

// The sentence that goes with a dictation error code; empty for any other text.
std::string_view voice_error_sentence(std::string_view code);

// A dictation, started by the button or the shortcut: "start"; "live" with the text heard so
// far; "done" with the final text (may be empty) and whether the page should send it; "cancel".
VoiceEvent dictation_started(VoiceSource source);
VoiceEvent dictation_heard(VoiceSource source, std::string text);
VoiceEvent dictation_done(VoiceSource source, std::string text, bool send);
VoiceEvent dictation_cancelled(VoiceSource source);
// kind "error" with that code and source, the message as text, send false, no pct.
VoiceEvent voice_error_event(std::string_view code, VoiceSource source, std::string_view message);
// "explain" from the shortcut: the page should say how to set voice input up.
VoiceEvent explain_event();
// "speaking" and "spoken" of an answer.
VoiceEvent answer_speaking_event();
VoiceEvent answer_spoken_event();

// Which download an event reports: the speech model ("model") or the voice pack ("voice-model").
enum class SpeechDownloadKind : std::uint8_t { Model, VoicePack };
// Code "progress" with the percentage; "ready", with 100 from the download task and without a
// percentage from the command that found the files in place; "failed" with the sentence.
VoiceEvent download_progress_event(SpeechDownloadKind download, std::uint8_t pct);
VoiceEvent download_ready_event(SpeechDownloadKind download, std::optional<std::uint8_t> pct);
VoiceEvent download_failed_event(SpeechDownloadKind download, std::string sentence);

// One compact JSON object: "kind", "text" (only when not empty), "send", "source", "code" (only
// when not empty), "pct" (only when set).
std::string voice_event_json(const VoiceEvent& event);

// "event <kind> source=<source> code=<code> send=<true|false>"
std::string voice_event_log_text(const VoiceEvent& event);

// The process's event sink: shared, callable from any thread with the event by value.
using VoiceEventSink = std::shared_ptr<const std::function<void(VoiceEvent)>>;

// The program's sink: the event as JSON to window.tovanVoiceHeard in the main window, only while
// that window shows the Studio's main page on `studio_port`. Any thread, without waiting: the
// URL is read and the script evaluated in one piece of work on the main thread, and the events
// reach the page in the order they were sent, from whichever threads. Never reports anything.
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

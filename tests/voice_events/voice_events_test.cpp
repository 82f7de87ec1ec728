/*
 * Checks the voice event builders against their two renderings: `voice_event_json`, the text the
 * page receives, and `voice_event_log_text`, the log line. It also checks `voice_error_sentence`
 * and `parse_language_code`. Most tests are tables that pair a builder call with the exact
 * expected strings, so key order, spacing and escaping are all pinned. In the JSON, keys keep the
 * order kind, text, send, source, code, pct. Text, code and pct are written only when present;
 * send and source are always written.
 */
#include <gtest/gtest.h>

#include "voice_events/voice_events.h"

namespace tovan {
namespace {

// An empty string is not the same as an absent value: `pct` 0 is still written, and only a
// `std::nullopt` percentage drops the key. The last case shows the escaping rules: a quote becomes
// \", a backslash becomes \\, and a newline becomes \n. Non-ASCII characters and the dash are
// copied through unescaped.
TEST(VoiceEvents, JsonKeepsFieldOrderAndWritesOnlyPresentKeys)
{
    // The expected JSON is compared byte for byte, so a change in key order or spacing fails here
    // even when the JSON means the same thing.
    struct Case {
        VoiceEvent event;
        std::string json;
    } cases[] = {
        {dictation_started(VoiceSource::Button), R"({"kind":"start","send":false,"source":"button"})"},
        {dictation_done(VoiceSource::Shortcut, "send it", true),
         R"({"kind":"done","text":"send it","send":true,"source":"shortcut"})"},
        {download_progress_event(SpeechDownloadKind::Model, 0),
         R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":0})"},
        {download_ready_event(SpeechDownloadKind::Model, std::nullopt),
         R"({"kind":"model","send":false,"source":"settings","code":"ready"})"},
        {dictation_heard(VoiceSource::Button, "say \"hi\"\\\nnamaste — नमस्ते"),
         "{\"kind\":\"live\",\"text\":\"say \\\"hi\\\"\\\\\\nnamaste — नमस्ते\",\"send\":false,\"source\":\"button\"}"},
    };
    // If a case fails, gtest shows both strings, and the failing case is found by its expected
    // JSON.
    for (const Case& c : cases) EXPECT_EQ(voice_event_json(c.event), c.json);
}

// Every event that exists, as the page receives it and as the log line names it.
TEST(VoiceEvents, EveryKindKeepsItsJsonAndLogLine)
{
    // Each builder and each error code gets one row, so a new event kind or code needs a row here
    // for both renderings to stay pinned.
    struct Case {
        VoiceEvent event;
        std::string json;
        std::string log;
    } cases[] = {
        {dictation_started(VoiceSource::Button), R"({"kind":"start","send":false,"source":"button"})",
         "event start source=button code= send=false"},
        {dictation_started(VoiceSource::Shortcut), R"({"kind":"start","send":false,"source":"shortcut"})",
         "event start source=shortcut code= send=false"},
        {dictation_heard(VoiceSource::Shortcut, "hello there"),
         R"({"kind":"live","text":"hello there","send":false,"source":"shortcut"})",
         "event live source=shortcut code= send=false"},
        {dictation_done(VoiceSource::Shortcut, "send it", true),
         R"({"kind":"done","text":"send it","send":true,"source":"shortcut"})",
         "event done source=shortcut code= send=true"},
        {dictation_done(VoiceSource::Button, "", false), R"({"kind":"done","send":false,"source":"button"})",
         "event done source=button code= send=false"},
        {dictation_cancelled(VoiceSource::Button), R"({"kind":"cancel","send":false,"source":"button"})",
         "event cancel source=button code= send=false"},
        {voice_error_event(MIC_OFF_CODE, VoiceSource::Button, voice_error_sentence(MIC_OFF_CODE)),
         R"({"kind":"error","text":"The microphone or speech recognition is off for Tovan in macOS System Settings. )"
         R"(Turn both on, then hold the mic again.","send":false,"source":"button","code":"mic-off"})",
         "event error source=button code=mic-off send=false"},
        {voice_error_event(ASK_CODE, VoiceSource::Shortcut, voice_error_sentence(ASK_CODE)),
         R"({"kind":"error","text":"Answer the Mac's questions about the microphone and speech recognition, then )"
         R"(hold the mic again.","send":false,"source":"shortcut","code":"ask"})",
         "event error source=shortcut code=ask send=false"},
        {voice_error_event(NO_MIC_CODE, VoiceSource::Button, voice_error_sentence(NO_MIC_CODE)),
         R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
         R"("source":"button","code":"no-mic"})",
         "event error source=button code=no-mic send=false"},
        {voice_error_event(NO_LANGUAGE_CODE, VoiceSource::Shortcut, voice_error_sentence(NO_LANGUAGE_CODE)),
         R"({"kind":"error","text":"This computer has no speech recognizer for that language. Choose English in the )"
         R"(message options.","send":false,"source":"shortcut","code":"no-language"})",
         "event error source=shortcut code=no-language send=false"},
        {voice_error_event(FAILED_CODE, VoiceSource::Button, voice_error_sentence(FAILED_CODE)),
         R"({"kind":"error","text":"Tovan couldn't hear that. Hold the mic and try again.","send":false,)"
         R"("source":"button","code":"failed"})",
         "event error source=button code=failed send=false"},
        {explain_event(), R"({"kind":"explain","send":false,"source":"shortcut"})",
         "event explain source=shortcut code= send=false"},
        {answer_speaking_event(), R"({"kind":"speaking","send":false,"source":"answer"})",
         "event speaking source=answer code= send=false"},
        {answer_spoken_event(), R"({"kind":"spoken","send":false,"source":"answer"})",
         "event spoken source=answer code= send=false"},
        {download_progress_event(SpeechDownloadKind::Model, 0),
         R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":0})",
         "event model source=settings code=progress send=false"},
        {download_ready_event(SpeechDownloadKind::Model, 100),
         R"({"kind":"model","send":false,"source":"settings","code":"ready","pct":100})",
         "event model source=settings code=ready send=false"},
        {download_ready_event(SpeechDownloadKind::Model, std::nullopt),
         R"({"kind":"model","send":false,"source":"settings","code":"ready"})",
         "event model source=settings code=ready send=false"},
        {download_failed_event(SpeechDownloadKind::Model, "The download was cut short. Try again."),
         R"({"kind":"model","text":"The download was cut short. Try again.","send":false,"source":"settings",)"
         R"("code":"failed"})",
         "event model source=settings code=failed send=false"},
        {download_progress_event(SpeechDownloadKind::VoicePack, 12),
         R"({"kind":"voice-model","send":false,"source":"settings","code":"progress","pct":12})",
         "event voice-model source=settings code=progress send=false"},
        {download_ready_event(SpeechDownloadKind::VoicePack, 100),
         R"({"kind":"voice-model","send":false,"source":"settings","code":"ready","pct":100})",
         "event voice-model source=settings code=ready send=false"},
        {download_ready_event(SpeechDownloadKind::VoicePack, std::nullopt),
         R"({"kind":"voice-model","send":false,"source":"settings","code":"ready"})",
         "event voice-model source=settings code=ready send=false"},
        {download_failed_event(SpeechDownloadKind::VoicePack, "Tovan's voice is already downloading."),
         R"({"kind":"voice-model","text":"Tovan's voice is already downloading.","send":false,"source":"settings",)"
         R"("code":"failed"})",
         "event voice-model source=settings code=failed send=false"},
    };
    // The log line always has the form "event <kind> source=<source> code=<code> send=<bool>".
    // Unlike the JSON, it keeps `code=` even when the code is empty. It never carries the event's
    // text, so neither dictated words nor error sentences reach the log in these cases.
    for (const Case& c : cases) {
        EXPECT_EQ(voice_event_json(c.event), c.json);
        EXPECT_EQ(voice_event_log_text(c.event), c.log);
    }
}

// An error event's text is whatever sentence is passed in; here it is the sentence the code itself
// maps to. The log line still names only the code.
TEST(VoiceEvents, ErrorEventsCarryTheCodesSentence)
{
    VoiceEvent event = voice_error_event(NO_MIC_CODE, VoiceSource::Shortcut, voice_error_sentence(NO_MIC_CODE));
    EXPECT_EQ(voice_event_json(event),
              R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
              R"("source":"shortcut","code":"no-mic"})");
    EXPECT_EQ(voice_event_log_text(event), "event error source=shortcut code=no-mic send=false");
    // The lookup takes the code as a plain string, the same value as the named constant "failed"
    // used above.
    EXPECT_EQ(voice_error_sentence("failed"), "Tovan couldn't hear that. Hold the mic and try again.");
    // An unknown code gives an empty sentence rather than an error. An event built from it would
    // then have its text key left out.
    EXPECT_TRUE(voice_error_sentence("other").empty());
}

// Three shapes are accepted: the exact word "hinglish", two lowercase letters, or two lowercase
// letters, a hyphen and two uppercase letters. On success the input comes back unchanged.
TEST(VoiceEvents, LanguageCodesAreAcceptedOnlyInTheirThreeShapes)
{
    // "zz-ZZ" passes, which shows that only the shape is checked, not whether the language exists.
    for (std::string_view code : {"hinglish", "en", "hi", "en-IN", "en-US", "zz-ZZ"})
        EXPECT_EQ(parse_language_code(code), std::string(code)) << code;
    // These inputs are rejected for the wrong case, the wrong separator, the wrong length, a
    // digit, or leading whitespace. Nothing is trimmed or case-folded before the check.
    for (std::string_view code :
         {"", "en-in", "EN", "en_IN", "eng", "en-IND", "Hinglish", "e", "En-IN", "en-I1", " en"})
        EXPECT_EQ(parse_language_code(code), std::nullopt) << code;
}

} // namespace
} // namespace tovan

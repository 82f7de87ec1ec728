/*
 * Tests how voice events become JSON and log text, and which language codes parse.
 * `voice_event_json` writes fields in a fixed order and leaves out absent ones. Error events take
 * their text from `voice_error_sentence` for their code. `parse_language_code` accepts codes by
 * their shape alone.
 */
#include <gtest/gtest.h>

#include "voice/voice_events.h"

namespace tovan {
namespace {

TEST(VoiceEvents, JsonKeepsFieldOrderAndWritesOnlyPresentKeys)
{
    struct Case {
        VoiceEvent event;
        std::string json;
    } cases[] = {
        {{"start", "", false, "button", "", std::nullopt}, R"({"kind":"start","send":false,"source":"button"})"},
        {{"done", "send it", true, "shortcut", "", std::nullopt},
         R"({"kind":"done","text":"send it","send":true,"source":"shortcut"})"},
        {{"model", "", false, "settings", "progress", 0},
         R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":0})"},
        {{"model", "", false, "settings", "ready", std::nullopt},
         R"({"kind":"model","send":false,"source":"settings","code":"ready"})"},
        {{"live", "say \"hi\"\\\nnamaste — नमस्ते", false, "button", "", std::nullopt},
         "{\"kind\":\"live\",\"text\":\"say \\\"hi\\\"\\\\\\nnamaste — नमस्ते\",\"send\":false,\"source\":\"button\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(voice_event_json(c.event), c.json);
}

TEST(VoiceEvents, ErrorEventsCarryTheCodesSentence)
{
    VoiceEvent event = voice_error_event(NO_MIC_CODE, "shortcut", voice_error_sentence(NO_MIC_CODE));
    EXPECT_EQ(voice_event_json(event),
              R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
              R"("source":"shortcut","code":"no-mic"})");
    // The log text names the source, code and send, but not the sentence.
    EXPECT_EQ(voice_event_log_text(event), "event error source=shortcut code=no-mic send=false");
    EXPECT_EQ(voice_error_sentence("failed"), "Tovan couldn't hear that. Hold the mic and try again.");
    // A code with no sentence gives an empty string.
    EXPECT_TRUE(voice_error_sentence("other").empty());
}

TEST(VoiceEvents, LanguageCodesAreAcceptedOnlyInTheirThreeShapes)
{
    // The shapes are "hinglish", two lowercase letters, or two lowercase letters, a dash and two
    // uppercase letters. "zz-ZZ" passes on its shape alone.
    for (std::string_view code : {"hinglish", "en", "hi", "en-IN", "en-US", "zz-ZZ"})
        EXPECT_EQ(parse_language_code(code), std::string(code)) << code;
    for (std::string_view code : {"", "en-in", "EN", "en_IN", "eng", "en-IND", "Hinglish", "e", "En-IN", "en-I1", " en"})
        EXPECT_EQ(parse_language_code(code), std::nullopt) << code;
}

} // namespace
} // namespace tovan

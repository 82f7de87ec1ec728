#include <gtest/gtest.h>

#include "voice_events/voice_events.h"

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

// Every event that exists, as the page receives it and as the log line names it.
TEST(VoiceEvents, EveryKindKeepsItsJsonAndLogLine)
{
    struct Case {
        VoiceEvent event;
        std::string json;
        std::string log;
    } cases[] = {
        {{"start", "", false, "button", "", std::nullopt}, R"({"kind":"start","send":false,"source":"button"})",
         "event start source=button code= send=false"},
        {{"start", "", false, "shortcut", "", std::nullopt}, R"({"kind":"start","send":false,"source":"shortcut"})",
         "event start source=shortcut code= send=false"},
        {{"live", "hello there", false, "shortcut", "", std::nullopt},
         R"({"kind":"live","text":"hello there","send":false,"source":"shortcut"})",
         "event live source=shortcut code= send=false"},
        {{"done", "send it", true, "shortcut", "", std::nullopt},
         R"({"kind":"done","text":"send it","send":true,"source":"shortcut"})", "event done source=shortcut code= send=true"},
        {{"done", "", false, "button", "", std::nullopt}, R"({"kind":"done","send":false,"source":"button"})",
         "event done source=button code= send=false"},
        {{"cancel", "", false, "button", "", std::nullopt}, R"({"kind":"cancel","send":false,"source":"button"})",
         "event cancel source=button code= send=false"},
        {voice_error_event(MIC_OFF_CODE, "button", voice_error_sentence(MIC_OFF_CODE)),
         R"({"kind":"error","text":"The microphone or speech recognition is off for Tovan in macOS System Settings. )"
         R"(Turn both on, then hold the mic again.","send":false,"source":"button","code":"mic-off"})",
         "event error source=button code=mic-off send=false"},
        {voice_error_event(ASK_CODE, "shortcut", voice_error_sentence(ASK_CODE)),
         R"({"kind":"error","text":"Answer the Mac's questions about the microphone and speech recognition, then )"
         R"(hold the mic again.","send":false,"source":"shortcut","code":"ask"})",
         "event error source=shortcut code=ask send=false"},
        {voice_error_event(NO_MIC_CODE, "button", voice_error_sentence(NO_MIC_CODE)),
         R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
         R"("source":"button","code":"no-mic"})",
         "event error source=button code=no-mic send=false"},
        {voice_error_event(NO_LANGUAGE_CODE, "shortcut", voice_error_sentence(NO_LANGUAGE_CODE)),
         R"({"kind":"error","text":"This computer has no speech recognizer for that language. Choose English in the )"
         R"(message options.","send":false,"source":"shortcut","code":"no-language"})",
         "event error source=shortcut code=no-language send=false"},
        {voice_error_event(FAILED_CODE, "button", voice_error_sentence(FAILED_CODE)),
         R"({"kind":"error","text":"Tovan couldn't hear that. Hold the mic and try again.","send":false,)"
         R"("source":"button","code":"failed"})",
         "event error source=button code=failed send=false"},
        {{"explain", "", false, "shortcut", "", std::nullopt}, R"({"kind":"explain","send":false,"source":"shortcut"})",
         "event explain source=shortcut code= send=false"},
        {{"speaking", "", false, "answer", "", std::nullopt}, R"({"kind":"speaking","send":false,"source":"answer"})",
         "event speaking source=answer code= send=false"},
        {{"spoken", "", false, "answer", "", std::nullopt}, R"({"kind":"spoken","send":false,"source":"answer"})",
         "event spoken source=answer code= send=false"},
        {{"model", "", false, "settings", "progress", 0},
         R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":0})",
         "event model source=settings code=progress send=false"},
        {{"model", "", false, "settings", "ready", 100},
         R"({"kind":"model","send":false,"source":"settings","code":"ready","pct":100})",
         "event model source=settings code=ready send=false"},
        {{"model", "", false, "settings", "ready", std::nullopt},
         R"({"kind":"model","send":false,"source":"settings","code":"ready"})",
         "event model source=settings code=ready send=false"},
        {{"model", "The download was cut short. Try again.", false, "settings", "failed", std::nullopt},
         R"({"kind":"model","text":"The download was cut short. Try again.","send":false,"source":"settings",)"
         R"("code":"failed"})",
         "event model source=settings code=failed send=false"},
        {{"voice-model", "", false, "settings", "progress", 12},
         R"({"kind":"voice-model","send":false,"source":"settings","code":"progress","pct":12})",
         "event voice-model source=settings code=progress send=false"},
        {{"voice-model", "", false, "settings", "ready", 100},
         R"({"kind":"voice-model","send":false,"source":"settings","code":"ready","pct":100})",
         "event voice-model source=settings code=ready send=false"},
        {{"voice-model", "", false, "settings", "ready", std::nullopt},
         R"({"kind":"voice-model","send":false,"source":"settings","code":"ready"})",
         "event voice-model source=settings code=ready send=false"},
        {{"voice-model", "Tovan's voice is already downloading.", false, "settings", "failed", std::nullopt},
         R"({"kind":"voice-model","text":"Tovan's voice is already downloading.","send":false,"source":"settings",)"
         R"("code":"failed"})",
         "event voice-model source=settings code=failed send=false"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(voice_event_json(c.event), c.json);
        EXPECT_EQ(voice_event_log_text(c.event), c.log);
    }
}

TEST(VoiceEvents, ErrorEventsCarryTheCodesSentence)
{
    VoiceEvent event = voice_error_event(NO_MIC_CODE, "shortcut", voice_error_sentence(NO_MIC_CODE));
    EXPECT_EQ(voice_event_json(event),
              R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
              R"("source":"shortcut","code":"no-mic"})");
    EXPECT_EQ(voice_event_log_text(event), "event error source=shortcut code=no-mic send=false");
    EXPECT_EQ(voice_error_sentence("failed"), "Tovan couldn't hear that. Hold the mic and try again.");
    EXPECT_TRUE(voice_error_sentence("other").empty());
}

TEST(VoiceEvents, LanguageCodesAreAcceptedOnlyInTheirThreeShapes)
{
    for (std::string_view code : {"hinglish", "en", "hi", "en-IN", "en-US", "zz-ZZ"})
        EXPECT_EQ(parse_language_code(code), std::string(code)) << code;
    for (std::string_view code : {"", "en-in", "EN", "en_IN", "eng", "en-IND", "Hinglish", "e", "En-IN", "en-I1", " en"})
        EXPECT_EQ(parse_language_code(code), std::nullopt) << code;
}

} // namespace
} // namespace tovan

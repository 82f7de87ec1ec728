/*
 * Checks that page_function_script turns a function name and JSON arguments into a script. The
 * script calls window.<name> only when the page defines it and passes the arguments as compact
 * JSON separated by commas. The script text must stay valid whatever the strings hold.
 */
#include "shell/page_call.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(PageCall, ArgumentsAreEncodedAsJsonForAScript)
{
    struct Case {
        const char* function;
        std::vector<nlohmann::json> arguments;
        std::string script;
    } cases[] = {
        {"tovanPanelShown", {}, "window.tovanPanelShown&&window.tovanPanelShown()"},
        {"tovanDesktopAction", {"decisions"}, R"(window.tovanDesktopAction&&window.tovanDesktopAction("decisions"))"},
        {"tovanStatus", {"Starting…", false}, R"(window.tovanStatus&&window.tovanStatus("Starting…",false))"},
        // Quotes, a script end tag and the two line separators a script literal cannot hold.
        {"tovanStatus",
         {"\"); alert(1); (\" </script>\u2028\u2029", true},
         R"(window.tovanStatus&&window.tovanStatus("\"); alert(1); (\" </script>\u2028\u2029",true))"},
        {"tovanVoiceHeard",
         {nlohmann::json{{"kind", "final"}, {"text", "hi"}}},
         R"(window.tovanVoiceHeard&&window.tovanVoiceHeard({"kind":"final","text":"hi"}))"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_function_script(c.function, c.arguments), c.script);
}

TEST(PageCall, InvalidUtf8BecomesReplacementCharacters)
{
    // The 0xFF byte cannot be decoded, so it becomes the three UTF-8 bytes of U+FFFD instead of
    // failing the call. The literal is split so that "b" is not read as part of the \xff hex
    // escape.
    EXPECT_EQ(page_function_script("tovanStatus", {std::string("a\xff"
                                                               "b")}),
              "window.tovanStatus&&window.tovanStatus(\"a\xEF\xBF\xBD"
              "b\")");
}

} // namespace
} // namespace tovan

/*
 * Tests the JSON helpers in base/json.h: to_json_text's compact output and key order, its escaping
 * and UTF-8 repair, the JavaScript literal forms that also escape line and paragraph separators,
 * and parse_json's error sentences and nesting limit. Expected texts for invalid UTF-8 come from
 * decode_utf8_lossy in base/text.h, so the writer and the text decoder are held to the same
 * replacement.
 */
#include "base/json.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovan {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, MapObjectsComeOutCompactWithKeysInByteOrder)
{
    // A plain json object keeps its keys sorted by byte value, so "B" precedes "a" and the key
    // with a high first byte comes last, at every level.
    json value = {{"b", 1}, {"\xC3\xA9", true}, {"a", {{"z", nullptr}, {"y", json::array({1, 2})}}}, {"B", "x"}};
    EXPECT_EQ(to_json_text(value), "{\"B\":\"x\",\"a\":{\"y\":[1,2],\"z\":null},\"b\":1,\"\xC3\xA9\":true}");
}

TEST(JsonText, RecordsKeepTheirDeclaredKeyOrder)
{
    // ordered_json keeps insertion order, nested objects included.
    ordered_json record;
    record["shortcut"] = "Ctrl+Alt+KeyZ";
    record["label"] = "\u2303\u2325Z";
    record["registered"] = true;
    record["nested"] = ordered_json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(to_json_text(record), "{\"shortcut\":\"Ctrl+Alt+KeyZ\",\"label\":\"\u2303\u2325Z\","
                                    "\"registered\":true,\"nested\":{\"z\":1,\"a\":2}}");
}

TEST(JsonText, EscapesQuotesBackslashesAndControlsOnly)
{
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"del\x7f", "\"del\x7f\""},
        {"/ </script>", "\"/ </script>\""},
        {"\xC3\xA9 \xF0\x9F\x98\x80 \u2028", "\"\xC3\xA9 \xF0\x9F\x98\x80 \u2028\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_text(json(c.input)), c.expected) << c.input;
        EXPECT_EQ(to_json_text(ordered_json(c.input)), c.expected) << c.input;
    }
}

// Invalid UTF-8 must neither throw nor pass through: each maximal invalid subsequence becomes
// one U+FFFD, the same replacement the text decoder makes.
TEST(JsonText, InvalidUtf8IsReplacedLikeTheTextDecoder)
{
    const std::string inputs[] = {
        "a\xFF"
        "b",
        "\xC0\xAF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xF0\x9F\x98",
        "\xF0\x9F\x98"
        "A",
        "\x80\x80",
        "end\xC3",
        "\xE1\x80\xC2"
        "b",
    };
    for (const auto& input : inputs) {
        std::string expected = "\"" + decode_utf8_lossy(input) + "\"";
        EXPECT_EQ(to_json_text(json(input)), expected);
        // js_string_literal repairs invalid input the same way before adding its own escapes.
        EXPECT_EQ(js_string_literal(input), expected);
    }
    // One fixed case ties the shared rule to concrete bytes: the single invalid byte becomes one
    // replacement between a and b.
    EXPECT_EQ(to_json_text(json("a\xFF"
                                "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");

    // Object keys are repaired as well as values.
    json keyed = {{"k\xFF", "v"}};
    EXPECT_EQ(to_json_text(keyed), "{\"k\xEF\xBF\xBD\":\"v\"}");
}

TEST(JsLiteral, EscapesLineAndParagraphSeparators)
{
    EXPECT_EQ(js_string_literal("a\u2028b\u2029c"), R"("a\u2028b\u2029c")");
    EXPECT_EQ(js_string_literal("it's \"q\"\n</script>"), R"("it's \"q\"\n</script>")");
    EXPECT_EQ(js_string_literal(""), R"("")");

    ordered_json event = {{"kind", "final"}, {"text", "x\u2029y"}};
    // js_literal escapes whole values the same way. It keeps ordered_json's insertion order and
    // sorts a plain json's keys, escaped keys included.
    EXPECT_EQ(js_literal(event), R"({"kind":"final","text":"x\u2029y"})");
    json sorted = {{"z\u2028", 1}, {"a", "\u2028"}};
    EXPECT_EQ(js_literal(sorted), R"({"a":"\u2028","z\u2028":1})");
}

TEST(ParseJson, ReadsValuesAndRoundTrips)
{
    auto parsed = parse_json("\xEF\xBB\xBF {\"b\": [1, 2.5, \"\\u00e9\\n\"], \"a\": null} \n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->at("b").at(2), "\xC3\xA9\n");
    // Writing the value back sorts the keys and keeps the decoded string as raw UTF-8, escaping
    // only the newline.
    EXPECT_EQ(to_json_text(*parsed), R"({"a":null,"b":[1,2.5,"é\n"]})");
}

TEST(ParseJson, RejectsBadTextWithASentence)
{
    const std::string inputs[] = {
        "", "{", "{\"a\":1,}", "tru", "1 2", "[1]]", "\"\xFF\"", "\"a\x01\"", "{'a':1}", "\"\\ud800\"",
    };
    for (const auto& input : inputs) {
        auto parsed = parse_json(input);
        ASSERT_FALSE(parsed.ok()) << input;
        EXPECT_TRUE(parsed.error().starts_with("The JSON text is not valid: ")) << parsed.error();
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

TEST(ParseJson, LimitsNesting)
{
    auto nested = [](int depth, char open, char close, std::string_view inner) {
        std::string text;
        // Objects nest through a key, so each level adds {"k": and the closing braces follow the
        // inner value.
        for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : std::string(1, open);
        text += inner;
        text += std::string(static_cast<std::size_t>(depth), close);
        return text;
    };
    EXPECT_TRUE(parse_json(nested(max_json_depth, '[', ']', "1")).ok());
    EXPECT_TRUE(parse_json(nested(max_json_depth, '{', '}', "1")).ok());

    // Brackets inside strings, after escaped quotes too, are no nesting.
    auto with_strings = [](int depth) {
        std::string text;
        // Each level opens one real bracket, then a string holding an escaped quote, brackets, a
        // brace and an escaped backslash. A depth count that ignored string bounds or escapes
        // would miscount the levels.
        for (int i = 0; i < depth; ++i) text += R"(["\"]]}\\",)";
        text += "1";
        text += std::string(static_cast<std::size_t>(depth), ']');
        return text;
    };
    EXPECT_TRUE(parse_json(with_strings(max_json_depth)).ok());

    for (auto text : {nested(max_json_depth + 1, '[', ']', "1"), nested(max_json_depth + 1, '{', '}', "1"),
                      nested(200000, '[', ']', ""), with_strings(max_json_depth + 1)}) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().find("512 levels"), std::string::npos) << parsed.error();
    }
}

} // namespace
} // namespace tovan

/*
 * Checks json_string_field, which finds the first quote, key, quote, colon, quote pattern in raw
 * text and returns the bytes up to the next quote, without parsing or unescaping. One test pins
 * down which text matches, and the other checks that the result points into the given text.
 */
#include "base/json_field.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovan {
namespace {

// The match is a plain byte search. A space after the colon or a non-string value does not match.
// A key that is only a suffix of another key, or an escaped quote inside another string, breaks
// the pattern. The value ends at the next quote even after a backslash, so escapes come back raw.
TEST(JsonStringField, FindsTheFirstOccurrenceOfThePattern)
{
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"proof":"abc123"})", "proof", "abc123"},
        {R"({"ok":true,"proof":""})", "proof", ""},
        {R"({"inner":{"key":"first"},"key":"second"})", "key", "first"},
        {R"({"xproof":"a","proof":"b"})", "proof", "b"},
        {R"({"note":"says \"proof\":\"fake\"","proof":"real"})", "proof", "real"},
        {R"(prefix "proof":"anywhere" suffix)", "proof", "anywhere"},
        {R"({"proof":"ab\"cd"})", "proof", "ab\\"},
        {R"({"proof":"caf\u00e9"})", "proof", "caf\\u00e9"},
        {R"({"proof":"abc)", "proof", std::nullopt},
        {R"({"proof": "abc"})", "proof", std::nullopt},
        {R"({"port":4317})", "port", std::nullopt},
        {R"({"other":"x"})", "proof", std::nullopt},
        {"", "proof", std::nullopt},
        {R"({"":"empty key"})", "", "empty key"},
    };
    for (const auto& c : cases) {
        auto got = json_string_field(c.text, c.key);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.text;
        }
    }
}

// The result is a view into text, not a copy. Even an empty value points just past its opening
// quote.
TEST(JsonStringField, AnswersASliceOfTheText)
{
    std::string text = R"({"product":"tovan-studio","key":""})";
    auto product = json_string_field(text, "product");
    ASSERT_TRUE(product.has_value());
    EXPECT_EQ(product->data(), text.data() + text.find("tovan-studio"));

    auto key = json_string_field(text, "key");
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->empty());
    EXPECT_EQ(key->data(), text.data() + text.rfind("\"\"") + 1);
}

} // namespace
} // namespace tovan

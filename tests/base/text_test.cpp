#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovan {
namespace {

constexpr char32_t fffd = replacement_character;

TEST(Utf8Decode, ReplacesMaximalInvalidSubparts)
{
    struct Case {
        std::string bytes;
        std::u32string expected;
    } cases[] = {
        // The example of the Unicode standard for U+FFFD substitution.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         {U'a', fffd, fffd, fffd, U'b', fffd, U'c', fffd, fffd, U'd'}},
        {"\xC0\xAF", {fffd, fffd}},                     // overlong
        {"\xE0\x80\xAF", {fffd, fffd, fffd}},           // overlong
        {"\xED\xA0\x80", {fffd, fffd, fffd}},           // surrogate
        {"\xF4\x90\x80\x80", {fffd, fffd, fffd, fffd}}, // above U+10FFFF
        {"\xF0\x90\x80", {fffd}},                       // truncated at the end
        {"\xF0\x90\x80"
         "A",
         {fffd, U'A'}},
        {"\xFE\xFF", {fffd, fffd}},
        {"\xF5\x80", {fffd, fffd}},
        {"\xC2\x80\xDF\xBF", {U'\u0080', U'\u07FF'}},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD", {U'\u0800', U'\uD7FF', U'\uE000', fffd}},
        {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", {U'\U0001F600', U'\U0010FFFF'}},
        {std::string("a\0b", 3), {U'a', U'\0', U'b'}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
        std::string lossy = decode_utf8_lossy(c.bytes);
        EXPECT_EQ(lossy, encode_utf8(c.expected));
        EXPECT_TRUE(is_valid_utf8(lossy));
        EXPECT_EQ(count_scalar_values(c.bytes), c.expected.size());
    }
}

TEST(Utf8Decode, ValidatesWholeText)
{
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBD", true},
        {"\xF0\x90\x80", false},
        {"\xF0\x90\x80\xEF\xBF\xBD", false},
        {"\xED\xA0\x80", false},
        {"\xC0\x80", false},
        {"ok\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8Encode, RoundTripsEveryScalarValue)
{
    std::string text;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        text.clear();
        append_utf8(text, c);
        std::size_t expected_length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ASSERT_EQ(text.size(), expected_length) << std::hex << static_cast<unsigned>(c);
        std::size_t pos = 0;
        ASSERT_EQ(decode_utf8_at(text, pos), c) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(pos, text.size());
    }
}

TEST(Utf8Encode, WritesNonScalarValuesAsReplacement)
{
    EXPECT_EQ(encode_utf8(std::u32string{U'a', char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, U'b'}),
              "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
}

TEST(WhiteSpace, IsExactlyTheUnicodeSet)
{
    const std::vector<char32_t> expected = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_white_space(c)) found.push_back(c);
    }
    EXPECT_EQ(found, expected);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds)
{
    struct Case {
        std::string text;
        std::string both, start, end;
    } cases[] = {
        {"  a b \n", "a b", "a b \n", "  a b"},
        {"\u3000x\u00A0", "x", "x\u00A0", "\u3000x"},
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        {" \t\u2028 ", "", "", ""},
        {"", "", "", ""},
        {" \xFFx\xE0 ", "\xFFx\xE0", "\xFFx\xE0 ", " \xFFx\xE0"},
        {"\x1F"
         "a\x1F",
         "\x1F"
         "a\x1F",
         "\x1F"
         "a\x1F",
         "\x1F"
         "a\x1F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.both) << c.text;
        EXPECT_EQ(trim_white_space_start(c.text), c.start) << c.text;
        EXPECT_EQ(trim_white_space_end(c.text), c.end) << c.text;
    }
}

std::string times(std::string_view piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(SanitizeText, CollapsesSeparatorsAndCutsByCharacters)
{
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"  Hello\n\n\tworld  ", 80, "Hello world"},
        {" \t\r\n\x01\x7F\u0085\u0080\u3000 ", 80, ""},
        {"", 80, ""},
        {"a\u00A0\u2003\x1B"
         "b",
         80, "a b"},
        {"zero\u200Bwidth\uFEFF", 80, "zero\u200Bwidth\uFEFF"},
        {times("a", 80), 80, times("a", 80)},
        {times("a", 81), 80, times("a", 79) + ellipsis},
        {times("a", 78) + " \t " + "bb", 80, times("a", 78) + ellipsis},
        {times("\xF0\x9F\x98\x80", 81), 80, times("\xF0\x9F\x98\x80", 79) + ellipsis},
        {"ab", 1, ellipsis},
        {"ab", 0, ""},
        {"", 0, ""},
        {"a\xFF"
         "b",
         80,
         "a\uFFFD"
         "b"},
    };
    for (const auto& c : cases) {
        std::string got = sanitize_text(c.text, c.limit);
        EXPECT_EQ(got, c.expected) << testing::PrintToString(c.text) << " limit " << c.limit;
        EXPECT_LE(count_scalar_values(got), c.limit);
    }
}

TEST(EscapeMarkupText, LeavesNoTagOrEntityForAMarkupReader)
{
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain \u201ctext\u201d", "plain \u201ctext\u201d"},
        {"<a href=file:///etc/passwd>x</a>", "&lt;a href=file:///etc/passwd&gt;x&lt;/a&gt;"},
        {"<img src=http://127.0.0.1:9/p.png>", "&lt;img src=http://127.0.0.1:9/p.png&gt;"},
        {"Tom & Jerry &amp; \"quotes\" 'too'", "Tom &amp; Jerry &amp;amp; \"quotes\" 'too'"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_markup_text(c.text), c.expected) << c.text;
}

TEST(TaskId, AcceptsOnlyShortAsciiWords)
{
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
        {"task.1", false},
        {"task 1", false},
        {"t\xC3\xA9"
         "che",
         false},
        {"Task-42_abc", true},
        {"0", true},
        {std::string("a\0b", 3), false},
        {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_task_id(c.text), c.valid) << c.text;
}

} // namespace
} // namespace tovan

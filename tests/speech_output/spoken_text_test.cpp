/*
 * Checks build_spoken_text, which turns a Markdown answer into one line for speech. It drops
 * markup and heading, quote and list markers, keeps link text, and says bare http(s) URLs as "a
 * link". Fenced code becomes one sentence, and an unclosed fence swallows the rest. It collapses
 * whitespace and caps the result at SPOKEN_TEXT_LIMIT scalar values. next_spoken_word is also
 * tested alone.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "speech_output/spoken_text.h"

namespace tovan {
namespace {

TEST(SpokenText, MarkdownBecomesPlainSpeech)
{
    struct Case {
        std::string markdown;
        std::string spoken;
    } cases[] = {
        {"# The plan\n> quoted words\n- first item\n* second\n1. numbered",
         "The plan quoted words first item second 1. numbered"},
        {"This is **bold** and _lean_ with `code` | pipes ~~gone~~", "This is bold and lean with code pipes gone"},
        {"See [the docs](https://x.example/a) and [more](y) now", "See the docs and more now"},
        {"a [lone bracket and [word] stay", "a [lone bracket and [word] stay"},
        {"go to https://tovan.app/x now, or http://a.b", "go to a link now, or a link"},
        {"(https://tovan.app) stays", "(https://tovan.app) stays"},
        {"two  spaces\r\nnext line\n", "two spaces next line"},
        {"Before\n```js\nlet x = 1;\n```\nmiddle\n```\nmore code\n```\nafter",
         "Before There's code in the chat. middle after"},
        {"```\nonly code\n```", "There's code in the chat."},
        {"start\n   ```\nnever closed\nstill code", "start There's code in the chat."},
        {"# \n***\n- ", ""},
        {"", ""},
    };
    // In the two-fence case the second block adds nothing, so the code sentence is said once per
    // answer.
    for (const Case& c : cases) EXPECT_EQ(build_spoken_text(c.markdown), c.spoken) << c.markdown;
}

TEST(SpokenText, LongAnswersAreCutTo1500CharactersEndingInAnEllipsis)
{
    // 1000 repeats of "word " make 5000 characters, far past the limit.
    std::string long_answer;
    while (long_answer.size() < 5000) long_answer += "word ";
    std::string spoken = build_spoken_text(long_answer);
    // Counted in scalar values because "…" takes three bytes in UTF-8; the ellipsis is inside the
    // limit.
    EXPECT_EQ(count_scalar_values(spoken), SPOKEN_TEXT_LIMIT);
    EXPECT_TRUE(spoken.ends_with("…"));
}

TEST(SpokenText, OnlyPiecesStartingWithTheSchemeAreLinks)
{
    // A link needs the scheme and "//"; nothing has to follow.
    EXPECT_EQ(next_spoken_word("https://a"), "a link");
    EXPECT_EQ(next_spoken_word("http://"), "a link");
    EXPECT_EQ(next_spoken_word("https:/"), "https:/");
    EXPECT_EQ(next_spoken_word("ftp://a"), "ftp://a");
    EXPECT_EQ(next_spoken_word(""), "");
}

} // namespace
} // namespace tovan

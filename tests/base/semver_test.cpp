/*
 * Tests for parse_semver, SemVer::to_string and compare_precedence. Well-formed strings must parse
 * into the expected parts and print back to exactly the same text, malformed strings must be
 * refused with an error that says so, and precedence must follow the semantic-versioning order
 * while ignoring build metadata.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovan {
namespace {

TEST(SemVer, ParsesEveryPart)
{
    struct Case {
        const char* text;
        SemVer expected;
    } cases[] = {
        {"0.1.12", {0, 1, 12, {}, {}}},
        {"10.20.30", {10, 20, 30, {}, {}}},
        {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
        {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
        {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
        {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
        {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
        {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, {}, {"21AF26D3----117B344092BD"}}},
        {"1.0.0+001", {1, 0, 0, {}, {"001"}}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, {}, {}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semver(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
        // Printing must give back the exact input, so the leading zeros in build metadata such as
        // "001" are kept.
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(SemVer, RefusesMalformedText)
{
    // Leading zeros in a numeric core part or numeric prerelease identifier ("01") are refused,
    // though "001" is accepted as build metadata. Empty identifiers, characters outside letters,
    // digits and hyphens, a second '+', and surrounding spaces are also refused.
    const char* cases[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-a..b",
        "1.2.3-01",
        "1.2.3-a_b",
        "1.2.3+a+b",
        "1.2.-3",
        "+1.2.3",
        "1.2.3-é",
        "a.b.c",
        "-1.2.3",
        "1..3",
        "18446744073709551616.0.0",
    };
    for (const char* text : cases) {
        auto parsed = parse_semver(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find("is not a semantic version"), std::string::npos) << text;
    }
}

// Each version has lower precedence than the next one.
TEST(SemVer, OrdersByPrecedence)
{
    // Numeric identifiers compare as numbers (beta.2 < beta.11, 1.9.0 < 1.10.0), a prerelease
    // sorts below its release, a shorter identifier list sorts first when the rest match (alpha <
    // alpha.1), and a numeric identifier sorts below an alphanumeric one (alpha.1 < alpha.beta).
    const std::vector<std::string> ascending = {
        "0.1.11",     "0.1.12-rc.1",  "0.1.12",        "0.2.0",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.0.1",         "1.9.0",
        "1.10.0",     "2.0.0",
    };
    // Each adjacent pair is checked in both directions, so the ordering must be antisymmetric as
    // well as correct.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto lower = parse_semver(ascending[i]);
        auto higher = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower.ok() && higher.ok()) << ascending[i] << " " << ascending[i + 1];
        EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater)
            << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SemVer, BuildMetadataDoesNotCountForPrecedence)
{
    auto a = parse_semver("1.0.0-rc.1+build.1");
    auto b = parse_semver("1.0.0-rc.1+build.2");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::equal);
    // Equality compares build metadata even though precedence ignores it.
    EXPECT_FALSE(*a == *b);
}

} // namespace
} // namespace tovan

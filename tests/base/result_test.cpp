/*
 * Checks Result and Status, each holding either a value or an error: a sentence made by fail, or a
 * caller's own error type in Result<T, E>.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tovan {
namespace {

Result<int> parse_digit(char c)
{
    // fail converts to a failed Result<int>, while the plain int on the next line converts to a
    // success.
    if (c < '0' || c > '9') return fail("not a digit");
    // For example, '7' - '0' gives 7.
    return c - '0';
}

TEST(Result, CarriesValueOrSentence)
{
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, HoldsMoveOnlyValues)
{
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    // Moving r and then calling value() moves the unique_ptr out, since it cannot be copied.
    std::unique_ptr<int> p = std::move(r).value();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 5);
}

TEST(Result, VoidStatus)
{
    // A default-constructed Status is a success.
    Status ok;
    EXPECT_TRUE(ok.ok());
    Status bad = fail("disk full");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "disk full");
}

enum class Fault { Missing, Damaged };

struct KindedError {
    Fault fault;
    std::string description;
};

Result<int, KindedError> read_level(int stored)
{
    // A KindedError converts to the failing side and an int to the success side; only 0 through 9
    // succeed.
    if (stored < 0) return KindedError{Fault::Missing, "no level stored"};
    if (stored > 9) return KindedError{Fault::Damaged, "level out of range"};
    return stored;
}

TEST(Result, OwnErrorTypeIsAnsweredWhole)
{
    struct Case {
        int stored;
        std::optional<int> level;
        std::optional<Fault> fault;
        const char* description;
    } cases[] = {
        {4, 4, std::nullopt, ""},
        {-1, std::nullopt, Fault::Missing, "no level stored"},
        {12, std::nullopt, Fault::Damaged, "level out of range"},
    };
    // For example, -1 gives Missing, 12 gives Damaged, and 4 comes back as the level.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto read = read_level(c.stored);
        ASSERT_EQ(read.ok(), c.level.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.level);
            continue;
        }
        EXPECT_EQ(read.error().fault, *c.fault);
        EXPECT_EQ(read.error().description, c.description);
        // On failure, value_or returns the fallback.
        EXPECT_EQ(read.value_or(-7), -7);
    }

    // A default-constructed Result<void, E> is a success.
    Result<void, KindedError> done;
    EXPECT_TRUE(done);
    Result<void, KindedError> refused = KindedError{Fault::Damaged, "refused"};
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, Fault::Damaged);
    EXPECT_EQ(refused.error().description, "refused");
}

} // namespace
} // namespace tovan

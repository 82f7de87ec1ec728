#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovan {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("not a digit");
    return c - '0';
}

TEST(Result, CarriesValueOrSentence) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    std::unique_ptr<int> p = std::move(r).value();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 5);
}

TEST(Result, VoidStatus) {
    Status ok;
    EXPECT_TRUE(ok.ok());
    Status bad = fail("disk full");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "disk full");
}

} // namespace
} // namespace tovan

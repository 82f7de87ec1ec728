#include "base/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tovan {
namespace {

TEST(FatalErrorDeathTest, WritesItsLineRunsTheCleanUpOnceAndEnds)
{
    EXPECT_DEATH(
        {
            set_fatal_cleanup([] {
                std::fputs("cleaned up\n", stderr);
                // A fatal error inside the clean-up does not run it again.
                fatal_error("second error");
            });
            fatal_error("the thread could not be started");
        },
        "the thread could not be started\ncleaned up\nsecond error\n$");
}

} // namespace
} // namespace tovan

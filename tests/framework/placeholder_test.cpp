#include <gtest/gtest.h>

// Keeps the framework test executable non-empty until its real tests land.
TEST(Framework, Builds) { SUCCEED(); }

/*
 * Registers one empty test, which asserts nothing and passes whenever it runs.
 */
#include <gtest/gtest.h>
TEST(ClipService, Placeholder) {}

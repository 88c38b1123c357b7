#include <gtest/gtest.h>
TEST(Cups, Placeholder) {}

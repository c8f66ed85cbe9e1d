#include <gtest/gtest.h>
TEST(TavostatLive, Placeholder) {}

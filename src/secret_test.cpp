#include "secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A short string keeps its bytes inside the object, so they can be looked at
// after the wipe without reading memory the string has given back.
TEST(WipeSecret, OverwritesTheBytesAndLeavesAnEmptyString) {
  std::string s = "hunter2";
  const char* const storage = s.data();
  const std::size_t length = s.size();
  wipe_secret(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), storage) << "the buffer moved: its old bytes cannot be checked here";
  EXPECT_EQ(std::string(storage, length), std::string(length, '\0'));
}

}  // namespace

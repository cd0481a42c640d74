/*
 * Runs the decoder once from the start of each text in a table, through the wrapper that turns a
 * refusal into U+FFFD, and checks both the value and the stopping place.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, DecodesOneSequenceAndStepsOverABadByteAlone) {
  struct Case {
    const char* text;
    char32_t want;
    std::size_t next;  // where the decoder stops
    const char* why;
  };
  const Case k_cases[] = {
      {"a", U'a', 1, "ASCII"},
      {"\u00e9t", 0xE9, 2, "two bytes"},
      {"\u20ac", 0x20AC, 3, "three bytes"},
      {"\U0001F600", 0x1F600, 4, "four bytes"},
      {"\xff", 0xFFFD, 1, "a byte that never starts a character"},
      {"\xe2\x82", 0xFFFD, 1, "cut short"},
      {"\xc3(", 0xFFFD, 1, "a continuation byte missing: the next character survives"},
      {"\xc0\xaf", 0xFFFD, 1, "an overlong '/'"},
      {"\xed\xa0\x80", 0xFFFD, 1, "a surrogate"},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, "past U+10FFFF"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    std::size_t i = 0;
    // The text converts to a view that ends at its first NUL, so U+0000 cannot be a case here.
    EXPECT_EQ(next_code_point(c.text, i), c.want);
    EXPECT_EQ(i, c.next);
  }
}

}  // namespace

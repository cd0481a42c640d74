#include "python_literal.hpp"
#include "python_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

// Python's parser takes 200 nested parentheses and refuses the 201st; then
// Ansible keeps the text, which int() refuses.
TEST(PythonLiteral, NestingBoundedLikePython) {
  EXPECT_TRUE(literal_int_ok(nested(200, "1")));
  EXPECT_FALSE(literal_int_ok(nested(201, "1")));
  EXPECT_TRUE(literal_int_ok(nested(100, std::string("-").append(nested(100, "5")))));
  EXPECT_FALSE(literal_int_ok(nested(101, std::string("-").append(nested(100, "5")))));
  // Deep enough to overflow the stack of a recursive reader.
  EXPECT_FALSE(literal_int_ok(nested(60000, "1")));
  EXPECT_FALSE(literal_int_ok(std::string(60000, '(') + "1"));
}

// Each row checked with Python 3.11: int() on the text, or on literal_eval's result.
TEST(PythonText, IntTakesUnicodeDigitsAndSpaces) {
  struct Case {
    const char* text;
    long long want;  // -1: int() refuses it
  };
  const Case k_cases[] = {
      {"\xd9\xa5", 5},                        // ARABIC-INDIC DIGIT FIVE
      {" \xd9\xa1\xd9\xa2 ", 12},             // with blanks
      {"\xd9\xa1_\xd9\xa2", 12},              // underscore between digits
      {"\xef\xbc\x95", 5},                    // FULLWIDTH DIGIT FIVE
      {"\xf0\x9d\x9f\x93", 5},                // MATHEMATICAL BOLD DIGIT FIVE
      {"\xc2\xa0" "5\xe2\x80\x83", 5},        // NO-BREAK SPACE, EM SPACE
      {"\xe2\x80\xa8" "5", 5},                // LINE SEPARATOR
      {"-\xe0\xa5\xaf", -9},                  // DEVANAGARI NINE
      {"\x1c" "5", -1},                       // str.isspace() but not int()'s blank
      {"\xd9\xa5.", -1},
      {"\xc2\xb2", -1},                       // SUPERSCRIPT TWO: a digit, not a decimal
      {"\xe2\x85\xa0", -1},                   // ROMAN NUMERAL ONE
      {"\xff" "5", -1},                       // not UTF-8
      {"\xe0\x80\xb5", -1},                   // an overlong '5' is no digit
      {"\xe0\x80\xa0" "5", -1},               // nor an overlong space a blank
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.text);
    const auto value = python_int(c.text);
    EXPECT_EQ(value.value_or(-1), c.want);
    EXPECT_EQ(is_python_int(c.text), c.want != -1);
  }
  EXPECT_TRUE(literal_int_ok("'\\u0665'"));        // a str escape to a Unicode digit
  EXPECT_TRUE(literal_int_ok("\xc2\xa0'5'"));      // the value is stripped with str.strip() first
  EXPECT_FALSE(literal_int_ok("b'\\xd9\\xa5'"));    // bytes are not decoded
}

}  // namespace

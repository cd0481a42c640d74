/*
 * Reads decimal text in the form of Python's int(): int_digits() checks it and splits off the sign
 * for both callers, but only python_int() also refuses numbers too large for it.
 */
#include "python_text.hpp"

#include <limits>

namespace {

// The digits of int() on text, without blanks and sign; empty when int() refuses it.
std::string_view int_digits(std::string_view s, bool& negative) {
  s = strip(s);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A digit at the end keeps s[i + 1] in range below: "1_0" passes, "1__0" and "1_" do not.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return {};
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_digit(s[i]) && !(s[i] == '_' && is_digit(s[i + 1]))) return {};
  return s;
}

}  // namespace

std::optional<long long> python_int(std::string_view s) {
  bool negative = false;
  const std::string_view digits = int_digits(s, negative);
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    // Values up to 922337203685477579 go on, so value * 10 + 9 is at most 9223372036854775799 and
    // cannot overflow.
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool is_python_int(std::string_view s) {
  bool negative = false;
  return !int_digits(s, negative).empty();
}

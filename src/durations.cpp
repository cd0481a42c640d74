/*
 * Turns the text of a timeout setting into seconds, or throws a Failure quoting the setting and
 * its value. Both parsers leave the digits to count_of; the one that takes units first strips a
 * single trailing letter, then checks the bound again after multiplying.
 */
#include "durations.hpp"

#include <optional>
#include <string>

#include "errors.hpp"

namespace {

constexpr long long k_max_seconds = 999'999'999;

// The count in `digits`, or nothing unless it is 1 to 999,999,999.
std::optional<long long> count_of(std::string_view digits) {
  // Nine digits cannot exceed 999,999,999, so the length check is also the upper bound.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

Failure bad_setting(const char* name, std::string_view text, const char* wanted) {
  return Failure(std::string(name) + " '" + std::string(text) + "' is not " + wanted);
}

}  // namespace

std::chrono::seconds whole_seconds_setting(const char* name, std::string_view text) {
  const std::optional<long long> n = count_of(text);
  if (!n) throw bad_setting(name, text, "a whole number of seconds from 1");
  return std::chrono::seconds(*n);
}

std::chrono::seconds seconds_or_unit_setting(const char* name, std::string_view text) {
  std::string_view digits = text;
  long long unit = 1;
  if (!digits.empty()) {
    const char last = digits.back();
    unit = last == 'h' ? 3600 : last == 'm' ? 60 : 1;
    if (last == 's' || last == 'm' || last == 'h') digits.remove_suffix(1);
  }
  const std::optional<long long> n = count_of(digits);
  // The product is at most 999,999,999 * 3600, which fits a long long. 277777h gives 999,997,200
  // and passes; 277778h gives 1,000,000,800 and is refused.
  if (!n || *n * unit > k_max_seconds) throw bad_setting(name, text, "a positive number of seconds");
  return std::chrono::seconds(*n * unit);
}

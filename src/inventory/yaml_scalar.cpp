/*
 * Decides which YAML 1.1 type a plain scalar has and whether Python would take its value as false.
 * resolve_plain() tries the fixed words first, then integer, float and timestamp, and falls back
 * to string. The two number matchers check the form without computing the number.
 * construction_failure() is a separate step for text that already has a type: it returns Python's
 * error message where the form fits but the value cannot be built, such as a date in month 13.
 */
#include "yaml_scalar.hpp"

#include "python_text.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace {

// Empty text counts as no digits, which makes match_float_1_1() refuse an exponent such as the one
// in `1.0e+`.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// The fields of a YAML 1.1 timestamp, as PyYAML's resolver regex reads them:
//   YYYY-MM-DD
//   YYYY-M(M)-D(D) (T|t|[ \t]+) H(H):MM:SS (.fraction)? ([ \t]* (Z | [-+]H(H)(:MM)?))?
struct Timestamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_offset = false;
  int offset_hour = 0, offset_minute = 0;
};

// Checks the shape alone: 2001-13-40 passes here, and timestamp_failure() refuses it later. Both
// lambdas read at i and move it only on success.
std::optional<Timestamp> parse_timestamp(std::string_view s) {
  std::size_t i = 0;
  // 1 to `most` digits at i (exactly `most` when `least` == `most`).
  auto number = [&](std::size_t least, std::size_t most, int& out) {
    // Takes digits greedily up to `most`. With (1, 2), `123` yields 12 and leaves the 3 for the
    // next test to refuse; with (2, 2), a single digit fails.
    std::size_t n = 0;
    out = 0;
    while (n < most && i + n < s.size() && is_digit(s[i + n])) out = out * 10 + (s[i + n++] - '0');
    if (n < least) return false;
    i += n;
    return true;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  Timestamp t;
  if (!number(4, 4, t.year) || !literal('-')) return std::nullopt;
  const std::size_t month_at = i;
  if (!number(1, 2, t.month)) return std::nullopt;
  const bool two_digit_month = i - month_at == 2;
  if (!literal('-')) return std::nullopt;
  const std::size_t day_at = i;
  if (!number(1, 2, t.day)) return std::nullopt;
  // `2001-12-14` is a date and `2001-1-2` is not, though `2001-1-2 3:04:05` is a timestamp.
  if (i == s.size()) {
    if (two_digit_month && i - day_at == 2) return t;  // the date alone needs both in two digits
    return std::nullopt;
  }
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return std::nullopt;
  }
  t.has_time = true;
  if (!number(1, 2, t.hour) || !literal(':') || !number(2, 2, t.minute) || !literal(':') || !number(2, 2, t.second))
    return std::nullopt;
  // The fraction is skipped, not stored, because the later range checks have no use for it. A
  // point without digits passes too.
  if (literal('.'))
    while (i < s.size() && is_digit(s[i])) ++i;
  // Blanks are accepted only ahead of a zone: a text that ends after the blanks skipped below is
  // refused.
  if (i == s.size()) return t;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (literal('Z')) return i == s.size() ? std::optional<Timestamp>(t) : std::nullopt;
  if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return std::nullopt;
  ++i;
  t.has_offset = true;
  if (!number(1, 2, t.offset_hour)) return std::nullopt;
  // A colon commits to two minute digits. `+01` and `+1:30` fit, while `+130` reads 13 and is
  // refused for the 0 left over.
  if (literal(':') && !number(2, 2, t.offset_minute)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return t;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// What Python's datetime says when it cannot build the timestamp, or nothing.
std::optional<std::string> timestamp_failure(const Timestamp& t) {
  // The year was read as exactly four digits, so 0000 is the one value that fails here.
  if (t.year < 1) return "year " + std::to_string(t.year) + " is out of range";
  if (t.month < 1 || t.month > 12) return std::string("month must be in 1..12");
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month check above keeps the index in range. February has 29 days in 2024 and 2000, but 28
  // in 1900.
  const int days = k_days[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > days) return std::string("day is out of range for month");
  if (!t.has_time) return std::nullopt;
  if (t.hour > 23) return std::string("hour must be in 0..23");
  if (t.minute > 59) return std::string("minute must be in 0..59");
  if (t.second > 59) return std::string("second must be in 0..59");
  // The sign was not kept, as the limit is the same in both directions. 23:59 is 1439 minutes and
  // passes, 24:00 is 1440 and fails. Minutes have no limit of their own: 22:99 is 1419 and passes.
  if (t.has_offset && t.offset_hour * 60 + t.offset_minute >= 24 * 60)
    return std::string("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
  return std::nullopt;
}

}  // namespace

// zero has a meaning only when the result is true; a failed match may have changed it.
bool match_int_1_1(std::string_view s, bool& zero) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  // Tests the digits of one base and notes whether they are all 0. Underscores are skipped, so
  // `0b_` matches without a single digit; construction_failure() catches that case.
  auto only = [&](std::string_view body, auto pred) {
    if (body.empty()) return false;
    zero = true;
    for (char c : body) {
      if (c == '_') continue;
      if (!pred(c)) return false;
      if (c != '0') zero = false;
    }
    return true;
  };
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') return only(s.substr(2), [](char c) { return c == '0' || c == '1'; });
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    return only(s.substr(2), is_hex);
  // A lone 0 needs its own test, since the octal one below would get an empty body and refuse it.
  if (s == "0") return zero = true;
  // A leading 0 means octal: `017` fits, while `08` is no integer and ends up as a string.
  if (s[0] == '0') return only(s.substr(1), [](char c) { return c >= '0' && c <= '7'; });
  if (!is_digit(s[0])) return false;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return only(s, [](char c) { return is_digit(c); });
  // sexagesimal: 1:30 is 90
  if (!only(s.substr(0, colon), [](char c) { return is_digit(c); })) return false;
  std::string_view rest = s.substr(colon);
  while (!rest.empty()) {
    if (rest[0] != ':') return false;
    std::size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    // n counts the colon too, so a group has one or two digits, and of two the first is at most 5.
    // `1:5` and `1:59` fit, `1:60` does not.
    if (n == 1 || n > 3 || (n == 3 && rest[1] > '5')) return false;
    rest.remove_prefix(n);
  }
  // A text starting with 0 went to the octal test, so the first part here is above zero and so is
  // the whole number.
  zero = false;
  return true;
}

bool match_float_1_1(std::string_view s, bool& zero) {
  // Clears what match_int_1_1() may have left behind. NaN and the infinities return with it false,
  // as Python takes them as true.
  zero = false;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (body.size() != s.size() && !body.empty() && body[0] == '.' && s[0] != '.') {
    // a signed ".5" is not a YAML 1.1 float
    return false;
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])* . [0-9_]* ([eE][-+][0-9]+)?  or  .[0-9][0-9_]*(...)
  std::size_t i = 0;
  bool nonzero = false;
  if (i < body.size() && body[i] == '.') {
    if (body.size() < 2 || !is_digit(body[1])) return false;
  } else {
    if (i >= body.size() || !is_digit(body[i])) return false;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) nonzero |= body[i++] > '0';
    while (i < body.size() && body[i] == ':') {
      std::size_t n = i + 1;
      while (n < body.size() && is_digit(body[n])) ++n;
      if (n == i + 1 || n > i + 3 || (n == i + 3 && body[i + 1] > '5')) return false;
      nonzero = true;
      i = n;
    }
  }
  // The point is required: `1e5` is no float and becomes a string.
  if (i >= body.size() || body[i] != '.') return false;
  ++i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) nonzero |= body[i++] > '0';
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    // The exponent needs a sign: `1.0e+5` is a float, `1.0e5` is not. The length test goes first
    // so that body[i + 1] exists.
    if (i + 2 > body.size() || (body[i + 1] != '-' && body[i + 1] != '+') || !all_digits(body.substr(i + 2))) return false;
    i = body.size();
  }
  if (i != body.size()) return false;
  zero = !nonzero;
  return true;
}

YamlType resolve_plain(std::string_view s, bool& falsy) {
  falsy = false;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    falsy = true;
    return YamlType::none;
  }
  // The first character picks the few words worth comparing. Only the listed spellings count, so
  // `yEs` is a string.
  switch (s[0]) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': {
      static constexpr std::string_view k_true[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
      static constexpr std::string_view k_false[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
      for (std::string_view t : k_true)
        if (s == t) return YamlType::boolean;
      for (std::string_view f : k_false)
        if (s == f) return falsy = true, YamlType::boolean;
      return YamlType::string;
    }
    case '<':
      return s == "<<" ? YamlType::merge_key : YamlType::string;
    case '=':
      return s == "=" ? YamlType::value_key : YamlType::string;
    default:
      break;
  }
  if (!(is_digit(s[0]) || s[0] == '-' || s[0] == '+' || s[0] == '.')) return YamlType::string;
  bool zero = false;
  // The comma operator sets falsy before the type is returned: `0` and `0x0` are falsy integers,
  // `1:30` is not.
  if (match_int_1_1(s, zero)) return falsy = zero, YamlType::integer;
  if (match_float_1_1(s, zero)) return falsy = zero, YamlType::floating;
  if (parse_timestamp(s)) return YamlType::timestamp;
  return YamlType::string;
}

std::optional<std::string> construction_failure(YamlType type, std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  // Dropping the sign lets `-0b_` be caught like `0b_`: without underscores both are down to `0b`,
  // which leaves int() no digits.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  if (type == YamlType::integer) {
    if (digits == "0b") return std::string("invalid literal for int() with base 2: ''");
    if (digits == "0x") return std::string("invalid literal for int() with base 16: ''");
    return std::nullopt;
  }
  // Every float form keeps a digit before or right after its point, so
  // float() takes what is left once the underscores go.
  if (type == YamlType::timestamp) {
    const std::optional<Timestamp> t = parse_timestamp(s);
    if (!t) return std::string("not a timestamp");
    return timestamp_failure(*t);
  }
  return std::nullopt;
}

#include "yaml_scalar.hpp"

#include "python_text.hpp"

#include <algorithm>

namespace {

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool match_timestamp(std::string_view s) {
  auto d = [&](std::size_t i) { return i < s.size() && is_digit(s[i]); };
  if (!(d(0) && d(1) && d(2) && d(3)) || s.size() < 8 || s[4] != '-') return false;
  std::size_t i = 5;
  if (!d(i)) return false;
  i += d(i + 1) ? 2 : 1;
  if (i >= s.size() || s[i] != '-' || !d(i + 1)) return false;
  i += d(i + 2) ? 3 : 2;
  if (i == s.size()) return true;
  // a time part follows: only the date form matters for telling it from a name
  return s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}
}  // namespace

bool match_int_1_1(std::string_view s, bool& zero) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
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
  if (s == "0") return zero = true;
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
    if (n == 1 || n > 3 || (n == 3 && rest[1] > '5')) return false;
    rest.remove_prefix(n);
  }
  zero = false;
  return true;
}

bool match_float_1_1(std::string_view s, bool& zero) {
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
  if (i >= body.size() || body[i] != '.') return false;
  ++i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) nonzero |= body[i++] > '0';
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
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
  if (match_int_1_1(s, zero)) return falsy = zero, YamlType::integer;
  if (match_float_1_1(s, zero)) return falsy = zero, YamlType::floating;
  if (match_timestamp(s)) return YamlType::other;
  return YamlType::string;
}

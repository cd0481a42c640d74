#include "python_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

namespace {

// The zero of every run of ten decimal digits outside ASCII (Unicode 14.0,
// as Python 3.11's unicodedata.decimal() gives them).
constexpr std::uint32_t k_decimal_zeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,
    0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,
    0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450,
    0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0,
    0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0,
};

// The value of a decimal digit outside ASCII, or -1.
int unicode_decimal(std::uint32_t cp) {
  const auto* it = std::upper_bound(std::begin(k_decimal_zeros), std::end(k_decimal_zeros), cp);
  if (it == std::begin(k_decimal_zeros)) return -1;
  const std::uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool unicode_space(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Decodes the UTF-8 sequence at s[i]; `len` 0 when it is malformed.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || len > s.size() - i) return len = 0, 0;
  if (len == 1) return c;
  std::uint32_t cp = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return len = 0, 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  return cp;
}

bool int_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// int()'s first step: Unicode digits to ASCII ones, Unicode spaces to ' '.
// False for any other non-ASCII character.
bool to_ascii(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const std::uint32_t cp = decode(s, i, len);
    if (len == 0) return false;
    i += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (unicode_space(cp)) {
      out += ' ';
    } else if (const int d = unicode_decimal(cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return false;
    }
  }
  return true;
}

// The digits of int() on ASCII text, without blanks and sign; empty when int() refuses it.
std::string_view int_digits(std::string_view s, bool& negative) {
  while (!s.empty() && int_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && int_blank(s.back())) s.remove_suffix(1);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return {};
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_digit(s[i]) && !(s[i] == '_' && is_digit(s[i + 1]))) return {};
  return s;
}

std::string_view ascii_int_text(std::string_view s, std::string& buffer) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  if (!to_ascii(s, buffer)) return {};
  return buffer;
}

}  // namespace

std::string_view strip_unicode(std::string_view s) {
  while (!s.empty()) {
    if (is_space(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t len = 0;
    const std::uint32_t cp = decode(s, 0, len);
    if (len < 2 || !unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    if (is_space(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len = 0;
    const std::uint32_t cp = decode(s, start, len);
    if (len < 2 || start + len != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<long long> python_int(std::string_view s) {
  std::string buffer;
  bool negative = false;
  const std::string_view digits = int_digits(ascii_int_text(s, buffer), negative);
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool is_python_int(std::string_view s) {
  std::string buffer;
  bool negative = false;
  return !int_digits(ascii_int_text(s, buffer), negative).empty();
}

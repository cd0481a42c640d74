/*
 * Reads UTF-8 text by Python's rules: what forms a word character or a blank, how strip() trims,
 * and which text int() accepts. The three int functions share one path: ascii_int_text() maps
 * Unicode digits and spaces to ASCII, int_digits() checks the form and cuts blanks and sign, and
 * the caller turns the rest into a value, a yes or no, or a digit string. A refusal travels along
 * that path as an empty view. Lookups above ASCII use binary search in sorted tables, and nothing
 * is kept between calls.
 */
#include "python_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "utf8.hpp"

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
  // upper_bound finds the first zero above cp, so the entry before it is the one run that can hold
  // cp; this needs the table in ascending order. U+0665 follows 0x660 and gives 5, while U+066A is
  // 10 past it and gives -1.
  const auto* it = std::upper_bound(std::begin(k_decimal_zeros), std::end(k_decimal_zeros), cp);
  if (it == std::begin(k_decimal_zeros)) return -1;
  const std::uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool unicode_space(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}


// int()'s first step: Unicode digits to ASCII ones, Unicode spaces to ' '.
// False for any other non-ASCII character.
bool to_ascii(std::string_view s, std::string& out) {
  out.clear();
  // decode_utf8() moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    const std::optional<char32_t> cp = decode_utf8(s, i);
    if (!cp) return false;
    if (*cp < 0x80) {
      out += static_cast<char>(*cp);
    } else if (unicode_space(*cp)) {
      // A space between digits becomes ' ' too, and int_digits() then refuses it; only outer ones
      // are dropped.
      out += ' ';
    } else if (const int d = unicode_decimal(*cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      return false;
    }
  }
  return true;
}

// The digits of int() on ASCII text, without blanks and sign; empty when int() refuses it.
std::string_view int_digits(std::string_view s, bool& negative) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // With a digit required at both ends, an underscore cannot be last, so s[i + 1] below stays in
  // range. `1_2` passes, `1__2` fails at its first underscore, and `1_` fails here.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return {};
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_digit(s[i]) && !(s[i] == '_' && is_digit(s[i + 1]))) return {};
  return s;
}

// Pure ASCII text comes back as it is, without a copy; otherwise the result points into buffer.
// Both s and buffer must outlive it.
std::string_view ascii_int_text(std::string_view s, std::string& buffer) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  if (!to_ascii(s, buffer)) return {};
  return buffer;
}

}  // namespace

namespace {

// What Python's \w does not take above ASCII.
constexpr std::uint32_t k_not_word[][2] = {
#include "non_word.inc"
};

}  // namespace

std::size_t word_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  if (static_cast<unsigned char>(s[i]) < 0x80) return is_word(s[i]) ? 1 : 0;
  std::size_t end = i;
  const std::optional<char32_t> cp = decode_utf8(s, end);
  if (!cp) return 0;
  // The last range that starts at or before cp.
  const auto* it = std::upper_bound(std::begin(k_not_word), std::end(k_not_word), static_cast<std::uint32_t>(*cp),
                                    [](std::uint32_t c, const std::uint32_t(&range)[2]) { return c < range[0]; });
  // A range holds its first and last code point, both inclusive. A cp past the end of the range
  // before it lies in a gap, which makes it a word character.
  if (it != std::begin(k_not_word) && *cp <= (it - 1)[0][1]) return 0;
  return end - i;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  if (is_space(s[i])) return 1;
  if (static_cast<unsigned char>(s[i]) < 0x80) return 0;
  std::size_t end = i;
  const std::optional<char32_t> cp = decode_utf8(s, end);
  return cp && unicode_space(*cp) ? end - i : 0;
}

std::string_view strip_unicode(std::string_view s) {
  while (!s.empty()) {
    if (is_space(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t end = 0;
    const std::optional<char32_t> cp = decode_utf8(s, end);
    if (end < 2 || !unicode_space(*cp)) break;
    s.remove_prefix(end);
  }
  while (!s.empty()) {
    if (is_space(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    // Steps back over continuation bytes (10xxxxxx), to four bytes from the end at most, to find
    // where the last character starts. For `5` followed by U+00A0 (c2 a0) it stops on c2.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    std::size_t end = start;
    const std::optional<char32_t> cp = decode_utf8(s, end);
    // The decoded character must end exactly where the text does; a malformed tail is kept.
    if (!cp || end - start < 2 || end != s.size() || !unicode_space(*cp)) break;
    s.remove_suffix(end - start);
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
    // Leaves room for whichever digit comes next: from 922337203685477579 the step below reaches
    // at most 9223372036854775799, which still fits.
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

bool python_int_digits(std::string_view s, std::string& digits, bool& negative) {
  std::string buffer;
  const std::string_view text = int_digits(ascii_int_text(s, buffer), negative);
  if (text.empty()) return false;
  // For ASCII input text still views s, so s must not be a view of digits.
  digits.clear();
  for (char c : text)
    if (c != '_') digits.push_back(c);
  // Leading zeros count towards the limit, as they are removed only afterwards.
  if (digits.size() > k_max_int_digits) return false;
  const std::size_t lead = digits.find_first_not_of('0');
  // `007` becomes `7`; a text of zeros alone, such as `000`, keeps its last one.
  digits.erase(0, lead == std::string::npos ? digits.size() - 1 : lead);
  if (digits == "0") negative = false;
  return true;
}

#pragma once
// Text as Ansible's Python code sees it, byte by byte: str.isspace(),
// str.strip(), int() on a string, and the classes its regexes use
// ([0-9], [a-zA-Z], [0-9a-fA-F], \w; \w is also what a Python name is made of). The character tests sit in hot loops, so they are
// inline.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// str.isspace() on one byte: the ASCII blanks and the separators \x1c-\x1f.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

inline std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The surrogate (U+D800-U+DFFF) whose three bytes in WTF-8 stand at `s[i]`:
// how the reader keeps a lone surrogate of a JSON escape, which Python keeps
// as one character.
inline std::optional<char32_t> wtf8_surrogate(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return std::nullopt;
  const unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return std::nullopt;
  return static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Non-ASCII bytes count as word characters, as most of Unicode's letters do
// (word_at() tells them apart).
inline bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// The length in bytes of the character at `s[i]` when a Python regex's \w
// takes it (str.isalnum() or '_', Unicode 14 as Debian's Python has it), 0
// otherwise; a byte that is not UTF-8 is no word character.
std::size_t word_at(std::string_view s, std::size_t i);

// str.strip() on UTF-8 text: also the Unicode spaces (U+0085, U+00A0,
// U+2000..U+200A, U+3000, ...).
std::string_view strip_unicode(std::string_view s);
// The length in bytes of the character at `s[i]` when str.isspace() (and a
// regex's \s) takes it, the Unicode spaces included; 0 otherwise.
std::size_t space_at(std::string_view s, std::size_t i);

// Python's int() on UTF-8 text: blanks around (ASCII or Unicode, but not
// \x1c-\x1f), a sign, decimal digits of any script (Unicode category Nd, as
// `١٢` or `１２`) with single underscores between. Nothing for anything else,
// or for a value past long long.
std::optional<long long> python_int(std::string_view s);
// Whether int() takes the text, whatever the size of the number.
bool is_python_int(std::string_view s);
// int() of any size: its ASCII digits without underscores or leading zeros
// ("0" for zero) and whether it is below zero; false where int() refuses the
// text (which includes more than k_max_int_digits digits).
constexpr std::size_t k_max_int_digits = 4300;
bool python_int_digits(std::string_view s, std::string& digits, bool& negative);

#pragma once
// UTF-8 text, byte by byte: the one decoder every reader and painter uses,
// the byte order mark, and the ASCII blank classes the parsers share.
//
// Valid UTF-8 here is the strict form: no overlong sequences, no surrogates
// (U+D800-U+DFFF), nothing past U+10FFFF, no truncated sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The code point of the valid UTF-8 sequence at `i`, moving `i` past it; for
// a byte that does not start one, nothing, and `i` moves one byte. `i` must
// be inside `text`.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// As decode_utf8, with U+FFFD for a byte that does not start a valid
// sequence: for drawing text whatever it holds.
inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  return decode_utf8(text, i).value_or(0xFFFD);
}

// A byte that is not part of valid UTF-8, carried through a parser that
// takes only UTF-8 (libyaml, nlohmann::json) as one code point of plane 16's
// private use area: U+10FF00 plus the byte, U+10FF80-U+10FFFF. So Python's
// surrogate escape carries such a byte through a str.
inline constexpr char32_t k_byte_carrier_base = 0x10FF00;
inline constexpr char32_t k_first_byte_carrier = k_byte_carrier_base + 0x80;

// Appends the carrier of `byte` (0x80-0xFF) to `out`, in UTF-8.
void append_byte_carrier(std::string& out, unsigned char byte);

// `text` with each carrier code point given back as the byte it carries.
std::string bytes_from_carriers(std::string_view text);

// The pieces of `text` between each `separator`, as Python's str.split(sep)
// gives them: one more than there are separators, empty ones included.
std::vector<std::string_view> split_at(std::string_view text, char separator);

// `items` with `separator` between each two: what split_at() takes apart.
std::string join(const std::vector<std::string>& items, std::string_view separator = ",");

// `text` with A-Z as a-z and every other byte as it is: the case-blind
// comparisons of schemes, host names, settings and answers.
std::string ascii_lower(std::string_view text);

// `text` without a leading UTF-8 byte order mark (EF BB BF).
std::string_view without_bom(std::string_view text);

// A space or a tab: what separates words on one line.
inline bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// ASCII white space: a blank, a line end (\n, \r), \v or \f.
inline bool is_ascii_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `text` holds a control character: C0, DEL or C1 (U+0080-U+009F,
// or such a byte outside valid UTF-8, which a Latin-1 reader takes for one):
// what may not go into a header, a line of Git's, or a dialog's label.
inline bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::optional<char32_t> c = decode_utf8(text, i);
    const char32_t code = c ? *c : byte;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return true;
  }
  return false;
}

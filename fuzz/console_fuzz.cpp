// The console helpers, read back: render_list must print a list that parses
// back to the same items; terminal_text (for text without backslashes) the
// text itself once its escapes are decoded; one_line a line with no run of
// spaces that decodes to the text with its white space folded. All three
// print only valid UTF-8 without control characters or the invisible
// characters that reorder or hide text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "console.hpp"
#include "utf8.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// A hex escape at `i`, decoded onto `out`, moving `i` past it: "\xHH" is the
// character U+00HH (a C0, DEL or C1 control), "\uHHHH" the character U+HHHH,
// "\UHHHHHHHH" the character past U+FFFF, "\udcHH" the byte HH that was not
// part of valid UTF-8.
bool hex_escape(std::string_view s, std::size_t& i, std::string& out) {
  if (i + 1 >= s.size() || s[i] != '\\') return false;
  const std::size_t digits = s[i + 1] == 'x' ? 2 : s[i + 1] == 'u' ? 4 : s[i + 1] == 'U' ? 8 : 0;
  if (digits == 0 || i + 2 + digits > s.size()) return false;
  unsigned long value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int v = hex_value(s[i + 2 + k]);
    if (v < 0) return false;
    value = value * 16 + static_cast<unsigned long>(v);
  }
  i += 2 + digits;
  if (value >= 0xdc00 && value <= 0xdcff) out += static_cast<char>(value & 0xff);
  else append_utf8(out, value);
  return true;
}

// The items of "['a', 'b']", or nothing when the text is not such a list.
std::optional<std::vector<std::string>> read_list(std::string_view s) {
  std::vector<std::string> items;
  std::size_t i = 0;
  if (s.substr(0, 1) != "[") return std::nullopt;
  ++i;
  if (s.substr(i) == "]") return items;
  for (;;) {
    if (i >= s.size() || s[i] != '\'') return std::nullopt;
    ++i;
    std::string item;
    for (;;) {
      if (i >= s.size()) return std::nullopt;
      const char c = s[i];
      if (c == '\'') break;
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) return std::nullopt;  // printed raw
      if (c != '\\') {
        item += c;
        ++i;
        continue;
      }
      if (hex_escape(s, i, item)) continue;
      if (i + 1 >= s.size()) return std::nullopt;
      switch (s[i + 1]) {
        case '\\': item += '\\'; break;
        case '\'': item += '\''; break;
        case 'n': item += '\n'; break;
        case 't': item += '\t'; break;
        case 'r': item += '\r'; break;
        default: return std::nullopt;
      }
      i += 2;
    }
    ++i;
    items.push_back(std::move(item));
    if (s.substr(i) == "]") return items;
    if (s.substr(i, 2) != ", ") return std::nullopt;
    i += 2;
  }
}

// Valid UTF-8 holding no C0, DEL, C1 or invisible format character.
bool terminal_safe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::optional<char32_t> c = decode_utf8(s, i);
    if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f) || is_invisible_format_character(*c)) return false;
  }
  return true;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_one_line(std::string_view text) {
  const std::string line = one_line(text);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
    FUZZ_REQUIRE(!(c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f));
    FUZZ_REQUIRE(!(c == ' ' && (i == 0 || i + 1 == line.size() || line[i + 1] == ' ')));
  }
  FUZZ_REQUIRE(one_line(line) == line);
  FUZZ_REQUIRE(terminal_safe(line));
  const std::string shown = terminal_text(text);
  FUZZ_REQUIRE(terminal_safe(shown));
  if (text.find('\\') != std::string_view::npos) return;
  std::string unescaped;
  for (std::size_t i = 0; i < shown.size();)
    if (!hex_escape(shown, i, unescaped)) {
      // \n, \t and \r are named
      if (shown[i] == '\\' && i + 1 < shown.size() && (shown[i + 1] == 'n' || shown[i + 1] == 't' || shown[i + 1] == 'r')) {
        unescaped += shown[i + 1] == 'n' ? '\n' : shown[i + 1] == 't' ? '\t' : '\r';
        i += 2;
      } else {
        unescaped += shown[i++];
      }
    }
  FUZZ_REQUIRE(unescaped == text);

  std::string decoded;
  for (std::size_t i = 0; i < line.size();) {
    if (!hex_escape(line, i, decoded)) decoded += line[i++];
  }
  std::string want;
  bool space = false;
  for (char c : text) {
    if (is_space(static_cast<unsigned char>(c))) {
      space = !want.empty();
      continue;
    }
    if (space) want += ' ';
    space = false;
    want += c;
  }
  FUZZ_REQUIRE(decoded == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check_one_line(text);
    return 0;
  }
  // Items are the runs between 0xff bytes.
  std::vector<std::string> items;
  if (!text.empty()) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find('\xff', from);
      items.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
  }
  const std::string printed = render_list(items);
  FUZZ_REQUIRE(terminal_safe(printed));
  const std::optional<std::vector<std::string>> back = read_list(printed);
  FUZZ_REQUIRE(back && *back == items);
  return 0;
}

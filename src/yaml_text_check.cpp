/*
 * Vets YAML text in two passes and throws ReadError at the first problem; acceptable text simply
 * returns. The first pass decodes the whole text and rejects bytes and characters outside the
 * permitted ranges. The second reads only the lines before the first content line, and can compare
 * single bytes there because the first has already run.
 */
#include "yaml_text_check.hpp"

#include "inventory_error.hpp"
#include "python_text.hpp"

#include <cstdint>
#include <string>

namespace {

std::string on_line(std::size_t line, const char* what) { return "line " + std::to_string(line) + ": " + what; }

void check_printable(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) throw ReadError(on_line(line, "a control character"));
      ++i;
      continue;
    }
    // A stray continuation byte (0x80 to 0xbf) gets length 0. Comparing the length with the bytes
    // left keeps the loop below inside the text.
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || len > text.size() - i) throw ReadError(on_line(line, "not UTF-8"));
    // The mask keeps the payload bits of the lead byte: for C3 A9 it is 0x1f, leaving 3, and the
    // next byte makes that 0xe9.
    std::uint32_t cp = c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) throw ReadError(on_line(line, "not UTF-8"));
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The gaps leave out the surrogates, 0xfffe, 0xffff and the 0x80 to 0x9f controls except 0x85.
    const bool printable = cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
                           (cp >= 0x10000 && cp <= 0x10ffff);
    if (!printable) throw ReadError(on_line(line, "a character YAML does not allow"));
    i += len;
  }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// libyaml reads the version as two decimal numbers and knows 1.1 and 1.2.
bool known_version(std::string_view v) {
  const std::size_t dot = v.find('.');
  // At most nine digits a side, so neither number can overflow a long.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || dot > 9 || v.size() - dot - 1 > 9) return false;
  long major = 0;
  long minor = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == dot) continue;
    if (!is_digit(v[i])) return false;
    long& part = i < dot ? major : minor;
    part = part * 10 + (v[i] - '0');
  }
  return major == 1 && (minor == 1 || minor == 2);
}

// The directive lines at the top of the file; yaml-cpp checks their arguments.
void check_directives(std::string_view text) {
  // A byte order mark would otherwise hide a '%' in the first column.
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  bool directives = false;
  std::size_t line = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = end + 1;
    ++line;
    std::size_t i = 0;
    while (i < l.size() && blank(l[i])) ++i;
    if (i == l.size() || l[i] == '#') continue;
    if (l[0] != '%') {
      // "---" must end the line or be followed by a blank; "---a" is content.
      const bool document_start = l.substr(0, 3) == "---" && (l.size() == 3 || blank(l[3]));
      if (directives && !document_start) throw ReadError(on_line(line, "directives not followed by '---'"));
      return;
    }
    directives = true;
    std::size_t n = 1;
    while (n < l.size() && (is_alpha(l[n]) || is_digit(l[n]) || l[n] == '-' || l[n] == '_')) ++n;
    const std::string_view name = l.substr(1, n - 1);
    if (name.empty() || (n < l.size() && !blank(l[n]))) throw ReadError(on_line(line, "a directive without a name"));
    if (name == "YAML") {
      while (n < l.size() && blank(l[n])) ++n;
      std::size_t e = n;
      while (e < l.size() && !blank(l[e])) ++e;
      // A missing version is let through here.
      if (e > n && !known_version(l.substr(n, e - n))) throw ReadError(on_line(line, "a YAML version other than 1.1 or 1.2"));
    } else if (name != "TAG") {
      throw ReadError(on_line(line, "an unknown directive"));
    }
  }
  // Reached only when the text ends before any content line.
  if (directives) throw ReadError("directives without a document");
}

}  // namespace

void check_yaml_text(std::string_view text) {
  check_printable(text);
  check_directives(text);
}

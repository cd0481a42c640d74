/*
 * Makes text fit to be shown on a terminal and writes lines to the standard streams. One routine,
 * escaped(), does the escaping for plain text, list items and messages, which differ only in its
 * two switches. Errors, warnings and notes pass through write_prefixed() and come out as one line
 * each on standard error. print_line() writes its text unchanged to standard output, so escaping
 * is up to its caller.
 */
#include "console.hpp"

#include <cstdio>
#include <iostream>

#include "utf8.hpp"

namespace {

void append_hex(std::string& out, const char* form, unsigned value) {
  // The longest form used is \U with eight digits: 10 characters and the terminator, 11 in all.
  char buf[12];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

struct EscapeRules {
  bool quote_and_backslash = false;  // render_list's item quoting
  bool fold_white_space = false;     // one_line
};

std::string escaped(std::string_view text, EscapeRules rules) {
  std::string out;
  out.reserve(text.size());
  // White space being folded is held back until a kept character follows, so runs shrink to one
  // space and vanish at both ends: "  a \n b " becomes "a b".
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // The loop has no increment of its own and relies on decode_utf8() to move i, also past a bad
    // byte. Only text[start] is written for a failure, so i must then move by one byte.
    const std::optional<char32_t> decoded = decode_utf8(text, i);
    if (!decoded) {
      if (pending_space) out += ' ';
      pending_space = false;
      append_hex(out, "\\udc%02x", static_cast<unsigned char>(text[start]));
      continue;
    }
    const char32_t c = *decoded;
    if (rules.fold_white_space && is_ascii_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Keeps a quote inside an item from looking like its end: it's is shown as 'it\'s'.
    if (rules.quote_and_backslash && (c == '\\' || c == '\'')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      // The escape character comes out as \x1b, so a control sequence in the text is shown, not
      // obeyed.
      append_hex(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (is_invisible_format_character(c)) {
      append_hex(out, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

bool is_invisible_format_character(char32_t c) {
  // The table starts at 0xAD, so ASCII is answered without a search.
  if (c < 0xAD) return false;
  // Variation selectors pick a glyph (an emoji's form): drawn with the
  // character before them, they stay.
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return false;
  // The exception above must come before the table, whose last range, 0xE0000 to 0xE0FFF, covers
  // 0xE0100 to 0xE01EF.
  struct Range {
    char32_t first, last;
  };
  // Unicode 15's format characters (Cf), the line and paragraph separators
  // and the default-ignorable code points, in order.
  static constexpr Range k_invisible[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const Range& range : k_invisible) {
    // Right only while the ranges ascend: 0x200A is past 0x180F and below 0x200B, so the search
    // ends there. A range added out of order could be missed.
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

std::string terminal_text(std::string_view text) { return escaped(text, {}); }

std::string render_list(const std::vector<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ", ";
    first = false;
    out += '\'';
    out += escaped(item, {.quote_and_backslash = true});
    out += '\'';
  }
  out += ']';
  return out;
}

std::string one_line(std::string_view text) { return escaped(text, {.fold_white_space = true}); }

void print_line(std::string_view line) {
  std::cout << line << '\n';
  std::cout.flush();
}

namespace {

void write_prefixed(std::string_view kind, std::string_view text) {
  // Sends out pending standard output first, so that both streams keep their order when they share
  // a destination.
  std::cout.flush();
  std::cerr << "playbook-launcher: " << kind << one_line(text) << std::endl;
}

}  // namespace

void print_error(std::string_view text) { write_prefixed("", text); }

void warn(std::string_view text) { write_prefixed("warning: ", text); }

void note(std::string_view text) { write_prefixed("", text); }

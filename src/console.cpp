#include "console.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

void append_hex(std::string& out, const char* form, unsigned value) {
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
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> decoded = decode_utf8(text, i);
    if (!decoded) {
      if (pending_space) out += ' ';
      pending_space = false;
      append_hex(out, "\\udc%02x", static_cast<unsigned char>(text[start]));
      continue;
    }
    const char32_t c = *decoded;
    if (rules.fold_white_space && (c == ' ' || (c >= '\t' && c <= '\r'))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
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
      append_hex(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (is_invisible_format_character(c)) {
      append_hex(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t len;
  char32_t min;
  char32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > text.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_invisible_format_character(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF;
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

void append_wiping(std::string& to, const char* data, std::size_t size) {
  if (to.size() + size > to.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(to.capacity() * 2, to.size() + size));
    bigger.append(to);
    wipe_secret(to);
    to = std::move(bigger);
  }
  to.append(data, size);
}

void wipe_secret(std::string& secret) noexcept {
  // explicit_bzero is not optimised away even though the string dies next.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

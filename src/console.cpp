#include "console.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

void append_hex(std::string& out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

}  // namespace

std::string render_list(const std::vector<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ", ";
    first = false;
    out += '\'';
    for (unsigned char c : item) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            append_hex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '\'';
  }
  out += ']';
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    if (c < 0x20 || c == 0x7f) {
      append_hex(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex(out, static_cast<unsigned char>(text[++i]));  // a C1 control in UTF-8
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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

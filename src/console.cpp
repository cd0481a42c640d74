#include "console.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>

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
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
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

void print_line(std::string_view line) {
  std::cout << line << '\n';
  std::cout.flush();
}

void wipe_secret(std::string& secret) noexcept {
  // explicit_bzero is not optimised away even though the string dies next.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

#include "inventory_json.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "python_text.hpp"
#include "utf8.hpp"

namespace {

// Ansible's loader tries JSON before YAML (json.loads, then PyYAML): text
// that is JSON is read as the JSON it is, though libyaml would refuse it (a
// key over 1,024 characters, a tab before a key, U+0085 in a string) or read
// it otherwise (1e3 is a float in JSON, a string in YAML 1.1). It goes to the
// YAML reader as the same document written in YAML's flow style: every key
// explicit and every string double-quoted with its escapes, numbers tagged,
// so the reader sees what Python's json built. Python's dict keeps a key's
// first place and its last value, as ordered_json does.
void append_json_as_yaml(const nlohmann::ordered_json& value, std::string& out) {
  using nlohmann::ordered_json;
  switch (value.type()) {
    case ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += "? ";
        append_json_as_yaml(ordered_json(key), out);
        out += " : ";
        append_json_as_yaml(item, out);
      }
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_json_as_yaml(item, out);
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::string: {
      out += '"';
      const std::string& text = value.get_ref<const std::string&>();
      for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // libyaml folds a line break in a quoted scalar, these three too; escaped, they stay.
        const std::string_view rest = std::string_view(text).substr(i);
        if (rest.starts_with("\xc2\x85") || rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
          out += c == 0xc2 ? "\\N" : rest[2] == '\xa8' ? "\\L" : "\\P";
          i += c == 0xc2 ? 1 : 2;
        } else if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
      }
      out += '"';
      return;
    }
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "!!bool true" : "!!bool false";
      return;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      out += "!!int " + value.dump();
      return;
    case ordered_json::value_t::number_float:
      out += "!!float " + value.dump();
      return;
    default:
      out += "!!null ''";
      return;
  }
}

// Python's json also takes the literals NaN, Infinity and -Infinity, which
// are floats: `text` with each of them outside a string written as a finite
// float of the same truth (all three are true), or nothing when it has none.
std::optional<std::string> with_finite_floats(std::string_view text) {
  std::string out;
  bool in_string = false, replaced = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool literal_here = false;
    for (const std::string_view literal : {std::string_view("NaN"), std::string_view("Infinity")})
      if (text.substr(i, literal.size()) == literal) {
        out += "1.5";
        i += literal.size() - 1;
        replaced = literal_here = true;
        break;
      }
    if (!literal_here) out += c;
  }
  if (!replaced) return std::nullopt;
  return out;
}

// The code unit of the JSON escape "\\uXXXX" at `text[i]` ('\\'), if it is one.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(text[k])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(is_digit(text[k]) ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// Python decodes the file with surrogate escapes, so a byte that is not
// UTF-8 (a Latin-1 é) may stand in a JSON string and reach a host's name as
// that byte; json.loads keeps a lone surrogate escape ("\\udce9") as that
// surrogate, which stands for the byte 0xE9 on Ansible's command line too.
// `text` with each such byte, and each lone surrogate escape of U+DC80 to
// U+DCFF, as the carrier code point of its byte (utf8.hpp), and any other
// lone surrogate as the carriers of its three bytes in WTF-8, so
// nlohmann::json and libyaml take them; nothing when there is none, or when
// the text already holds a carrier code point that could not be told from
// one made here.
std::optional<std::string> with_escaped_bytes(std::string_view text) {
  std::string out;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (text[i] == '\\' && i + 1 < text.size()) {
      const std::optional<unsigned> unit = unicode_escape(text, i);
      const bool high = unit && *unit >= 0xD800 && *unit <= 0xDBFF;
      const bool low = unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (high) {
        const std::optional<unsigned> next = unicode_escape(text, i + 6);
        if (next && *next >= 0xDC00 && *next <= 0xDFFF) {  // a pair: nlohmann reads it
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (low && *unit >= 0xDC80 && *unit <= 0xDCFF) {
        append_byte_carrier(out, static_cast<unsigned char>(*unit - 0xDC00));
      } else if (high || low) {
        append_byte_carrier(out, static_cast<unsigned char>(0xE0 | (*unit >> 12)));
        append_byte_carrier(out, static_cast<unsigned char>(0x80 | ((*unit >> 6) & 0x3F)));
        append_byte_carrier(out, static_cast<unsigned char>(0x80 | (*unit & 0x3F)));
      } else {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      escaped = true;
      i += 6;
      continue;
    }
    if (const std::optional<char32_t> c = decode_utf8(text, i)) {
      if (*c >= k_first_byte_carrier) return std::nullopt;
      out.append(text.substr(start, i - start));
      continue;
    }
    append_byte_carrier(out, static_cast<unsigned char>(text[start]));
    escaped = true;
  }
  if (!escaped) return std::nullopt;
  return out;
}

// The JSON document `text` holds, or a discarded value when it holds none.
nlohmann::ordered_json parse_json(std::string_view text) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() && (text.find("NaN") != std::string_view::npos || text.find("Infinity") != std::string_view::npos))
    if (const std::optional<std::string> finite = with_finite_floats(text))
      doc = nlohmann::ordered_json::parse(*finite, nullptr, /*allow_exceptions=*/false);
  return doc;
}

}  // namespace

std::optional<std::string> json_as_yaml(std::string_view text, bool& escaped_bytes) {
  escaped_bytes = false;
  // No JSON holds a NUL byte, though nlohmann::json ends its input there.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  nlohmann::ordered_json doc = parse_json(text);
  if (doc.is_discarded()) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
    const std::optional<std::string> escaped = with_escaped_bytes(text);
    if (!escaped) return std::nullopt;
    doc = parse_json(*escaped);
    if (doc.is_discarded()) return std::nullopt;
    escaped_bytes = true;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  append_json_as_yaml(doc, out);
  out += '\n';
  return out;
}

bool may_be_json(int fd) {
  char head[4096];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  for (ssize_t i = 0; i < got; ++i) {
    const char c = head[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}


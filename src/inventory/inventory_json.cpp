#include "inventory_json.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>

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
      for (const unsigned char c : value.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') {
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

// Python decodes the file with surrogate escapes, so a byte that is not
// UTF-8 (a Latin-1 é) may stand in a JSON string and reach a host's name as
// that byte. `text` with each such byte as its carrier code point (utf8.hpp),
// so nlohmann::json and libyaml take it; nothing when every byte is UTF-8, or
// when the text already holds a carrier code point that could not be told
// from one made here.
std::optional<std::string> with_escaped_bytes(std::string_view text) {
  std::string out;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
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


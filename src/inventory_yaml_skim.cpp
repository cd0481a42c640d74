/*
 * Cuts the text into lines, walks them with a stack of indents that tells group names, section
 * names and host names apart, then writes the text back with the marked lines empty. A host key
 * without a value turns the deeper lines under it into a candidate block, marked only when
 * split_key_line accepts each line that is not blank, all at one indent. The helpers accept a
 * narrow part of YAML and answer false in doubt, which costs only speed, since the text then stays
 * for the parser.
 */
#include "inventory_yaml_skim.hpp"

#include "python_text.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// Refuses these characters anywhere in a key, even where YAML minds them only at the start. A
// colon passes, because split_key_line looks for the one that ends the key.
bool plain_key_char(char c) {
  return !(c == '#' || c == '\'' || c == '"' || c == '{' || c == '}' || c == '&' || c == '*' || c == '!' ||
           c == '|' || c == '>' || c == '%' || c == '@' || c == '`' || c == '\t' || c == '\r' ||
           static_cast<unsigned char>(c) < 0x20);
}

// Quotes, brackets, commas and `#` are left out, so `80 # http` is refused rather than cut at the
// comment. Bytes from 0x80 up let UTF-8 text through.
bool plain_value_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '/' || c == '=' || c == '+' || c == '~' ||
         c == '-' || c == ':' || c == ' ' || static_cast<unsigned char>(c) >= 0x80;
}

// A one-line plain scalar that cannot start anything longer or fail to load.
bool simple_plain_value(std::string_view v) {
  if (v.empty() || v.back() == ' ' || v.back() == ':' || v[0] == '=' || v[0] == ':' || v[0] == ' ') return false;
  // `- x` would start a list entry, while `-5` is an ordinary scalar.
  if (v[0] == '-' && (v.size() == 1 || v[1] == ' ')) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!plain_value_char(v[i])) return false;
    if (v[i] == ':' && i + 1 < v.size() && v[i + 1] == ' ') return false;
  }
  return true;
}

// `[a, b]` or `{k: v, k2: [x]}` on one line with plain items only.
bool simple_flow_value(std::string_view v) {
  if (v.size() < 2 || (v[0] != '[' && v[0] != '{')) return false;
  // The closing brackets still owed, innermost last: inside `[a, {k: v` it holds `]` then `}`.
  std::vector<char> open;
  bool item_start = false;  // after `[`, `{` or `,`: an empty entry here is refused by PyYAML
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (item_start && c != ' ') {
      // `[a,,b]` is refused here; a closing bracket is let through, so `[]` and `[a, ]` pass.
      if (c == ',' || c == ':') return false;
      item_start = false;
    }
    if (c == '[' || c == '{' || c == ',') item_start = true;
    if (c == '[' || c == '{') {
      open.push_back(c == '[' ? ']' : '}');
    } else if (c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return false;
      open.pop_back();
      // The outermost bracket must close on the last character, which refuses `[a] b`.
      if (open.empty() && i + 1 != v.size()) return false;
    } else if (!(plain_value_char(c) || c == ',') || c == '=') {
      return false;
    } else if ((c == '-' || c == '?' ) && (i + 1 == v.size() || v[i + 1] == ' ') && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '[' || v[i - 1] == ',')) {
      return false;
    }
  }
  // Anything still open would go on over the next lines.
  return open.empty();
}

bool simple_inline_value(std::string_view v) {
  if (v == "~" || simple_plain_value(v) || simple_flow_value(v)) return true;
  // The name must fill the rest of the value: `&web` passes, `&web 80` fails on its space.
  if (v.size() > 1 && (v[0] == '&' || v[0] == '*'))
    return std::all_of(v.begin() + 1, v.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
  return false;
}

// Splits `key:` / `key: value` into its parts; false for anything else.
bool split_key_line(std::string_view content, std::string_view& key, std::string_view& value) {
  if (content.empty()) return false;
  const char first = content[0];
  if (!(is_alpha(first) || is_digit(first) || first == '_' || first == '.' || first == '/' ||
        static_cast<unsigned char>(first) >= 0x80))
    return false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (!plain_key_char(content[i])) return false;
    // Only a colon at the end or before a space ends the key, so `a:b: 1` has the key `a:b`.
    if (content[i] == ':' && (i + 1 == content.size() || content[i + 1] == ' ')) {
      colon = i;
      break;
    }
  }
  // The index cannot wrap: the first character was checked above and is not a colon.
  if (colon == std::string_view::npos || content[colon - 1] == ' ') return false;
  key = content.substr(0, colon);
  // In `port: 80` the colon is at 4 and the value starts at 6, past the one space.
  value = colon + 1 < content.size() ? content.substr(colon + 2) : std::string_view();
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  return value.empty() || simple_inline_value(value);
}

}  // namespace

std::string blank_host_variables(std::string_view text) {
  // YAML 1.1 also breaks lines at these characters, but the split below knows only `\n`, so its
  // lines would not match the parser's.
  if (text.find('\r') != std::string_view::npos || text.find('\t') != std::string_view::npos ||
      text.find("\xc2\x85") != std::string_view::npos || text.find("\xe2\x80\xa8") != std::string_view::npos ||
      text.find("\xe2\x80\xa9") != std::string_view::npos)
    return std::string(text);
  struct Line {
    // A view into `text`; the output step steps back from it by `indent` to get the whole line.
    std::string_view content;  // without the indent
    std::size_t indent;
    bool blank;  // empty or a comment
  };
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    const std::string_view content = raw.substr(indent);
    lines.push_back(Line{content, indent, content.empty() || content[0] == '#'});
    start = end + 1;
  }
  std::vector<char> blanked(lines.size(), 0);

  // What the lines at one indent are. Only groups, sections and hosts are ever put on the stack;
  // host_block and skip describe a run of lines handled in one go.
  enum class Kind { groups, sections, hosts, host_block, skip, none };
  struct Level {
    std::size_t indent;
    Kind kind;
  };
  std::vector<Level> levels{{0, Kind::groups}};
  Kind pending = Kind::none;  // what a deeper line opens, after a key line without a value
  std::size_t pending_indent = 0;
  std::size_t i = 0;
  if (!lines.empty() && lines[0].indent == 0 && lines[0].content == "---") ++i;
  // The run of lines belonging to the value of the key at `pending_indent`.
  auto run_end = [&](std::size_t from) {
    std::size_t j = from;
    while (j < lines.size() && (lines[j].blank || lines[j].indent > pending_indent)) ++j;
    return j;
  };
  for (; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.blank) continue;
    if (line.indent > levels.back().indent && (pending == Kind::host_block || pending == Kind::skip) &&
        line.indent > pending_indent) {
      const std::size_t end = run_end(i);
      if (pending == Kind::host_block) {
        bool simple = true;
        for (std::size_t j = i; simple && j < end; ++j) {
          if (lines[j].blank) continue;
          std::string_view key;
          std::string_view value;
          // One nested line, or a merge key (`<<` fails on its first character), keeps the whole
          // block for the parser.
          simple = lines[j].indent == line.indent && split_key_line(lines[j].content, key, value);
        }
        if (simple)
          for (std::size_t j = i; j < end; ++j) blanked[j] = 1;
      }
      pending = Kind::none;
      // The loop's own increment then lands on the first line after the run.
      i = end - 1;
      continue;
    }
    if (line.indent > levels.back().indent) {
      if (pending != Kind::groups && pending != Kind::sections && pending != Kind::hosts) break;
      if (line.indent <= pending_indent) break;
      levels.push_back(Level{line.indent, pending});
    } else {
      while (levels.size() > 1 && levels.back().indent > line.indent) levels.pop_back();
      // The indent must match an open level: with levels 0, 2 and 4, a line at 3 pops back to 2
      // and ends the scan. Blocks marked so far stay blanked.
      if (levels.back().indent != line.indent) break;
    }
    pending = Kind::none;
    std::string_view key;
    std::string_view value;
    if (!split_key_line(line.content, key, value)) break;
    Kind next = Kind::skip;
    switch (levels.back().kind) {
      case Kind::groups: next = Kind::sections; break;
      // `children` leads back to group names, so nested groups go through the same steps at any
      // depth.
      case Kind::sections: next = key == "children" ? Kind::groups : key == "hosts" ? Kind::hosts : Kind::skip; break;
      case Kind::hosts: next = Kind::host_block; break;
      default: break;
    }
    if (key == "<<") break;
    // An anchor counts as a value too: the hosts under `hosts: &web` are passed over and stay as
    // they are.
    pending = value.empty() ? next : Kind::skip;
    pending_indent = line.indent;
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (!blanked[j]) {
      out.append(lines[j].content.data() - lines[j].indent, lines[j].indent + lines[j].content.size());
    }
    // The last line gets a newline only if the text ended with one, so the line count is
    // unchanged.
    if (j + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += '\n';
  }
  return out;
}

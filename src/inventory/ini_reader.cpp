/*
 * Reads an INI inventory in one pass, adding groups, hosts and child links to the caller's
 * Inventory as the lines come. Each line is stripped, tried as a section header, and otherwise
 * read by the rules of the section it stands in. Host lines are split into shell words, and the
 * first word is expanded under the shared budget. Names used before their own section wait in
 * m_pending until a later header settles them, and one still waiting at the end is an error.
 * Variables are checked for their form but not stored.
 */
#include "ini_reader.hpp"

#include "host_pattern.hpp"
#include "read_error.hpp"
#include "model.hpp"
#include "python_literal.hpp"
#include "python_text.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// Python's str.splitlines() boundaries.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e')
      len = 1;
    else if (c == '\r')
      len = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    else if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\x85')
      len = 2;
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9'))
      len = 3;
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  // A text that ends in a boundary gets no extra empty line, but empty lines inside are kept, so
  // counting the result gives true line numbers: "a\n\nb\n" is "a", "", "b".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// POSIX shell words with `#` comments, as Python's shlex.split(comments=True).
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, so that a quoted "" still makes a word, an empty one.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#') {
      break;
    } else if (c == '\\') {
      if (++i == line.size()) throw ReadError("no escaped character");
      word += line[i];
      in_word = true;
    } else if (c == '\'' || c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i == line.size()) throw ReadError("no closing quotation");
        if (line[i] == c) break;
        if (c == '"' && line[i] == '\\') {
          if (i + 1 == line.size()) throw ReadError("no closing quotation");
          // Inside double quotes a backslash is dropped only before '"' or another backslash;
          // before other characters it stays in the word. Outside quotes it is dropped whatever
          // follows.
          if (line[i + 1] == '"' || line[i + 1] == '\\') ++i;
        }
        word += line[i];
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// `[name]` or `[name:tag]`, then blanks and an optional comment.
bool match_section(std::string_view line, std::string_view& name, std::string_view& tag) {
  // `name` and `tag` are views into `line` and may already be set when this returns false, so they
  // count only on true.
  if (line.empty() || line[0] != '[') return false;
  std::size_t i = 1;
  while (i < line.size() && line[i] != ':' && line[i] != ']' && space_at(line, i) == 0) ++i;
  if (i == 1 || i == line.size()) return false;
  name = line.substr(1, i - 1);
  tag = {};
  if (line[i] == ':') {
    const std::size_t from = ++i;
    while (i < line.size() && is_word(line[i])) ++i;
    if (i == from) return false;
    tag = line.substr(from, i - from);
  }
  if (i == line.size() || line[i] != ']') return false;
  ++i;
  for (std::size_t n; (n = space_at(line, i)) != 0;) i += n;
  return i == line.size() || line[i] == '#';
}

// A group name line of a :children section.
std::optional<std::string_view> match_group_name(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] != ':' && line[i] != ']' && space_at(line, i) == 0) ++i;
  if (i == 0) return std::nullopt;
  const std::string_view name = line.substr(0, i);
  for (std::size_t n; (n = space_at(line, i)) != 0;) i += n;
  // Only a comment may follow the blanks, so "web db" is refused; a '#' touching the name is part
  // of it, so "web#1" is a name.
  if (i != line.size() && line[i] != '#') return std::nullopt;
  return name;
}

class IniReader {
 public:
  IniReader(Inventory& inventory, ExpansionBudget& budget) : m_inventory(inventory), m_budget(budget) {}

  void read(std::string_view text) {
    // Nothing here adds "ungrouped", and hosts_line dereferences the lookup of its group
    // unchecked, so the Inventory must already hold it.
    std::string group = "ungrouped";
    State state = State::hosts;
    std::size_t number = 0;
    for (std::string_view raw : split_lines(text)) {
      ++number;
      const std::string_view line = strip_unicode(raw);  // str.strip(): the Unicode spaces too
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      try {
        std::string_view name;
        std::string_view tag;
        if (match_section(line, name, tag)) {
          group = std::string(name);
          if (tag.empty() || tag == "hosts")
            state = State::hosts;
          else if (tag == "children")
            state = State::children;
          else if (tag == "vars")
            state = State::vars;
          else
            throw ReadError("section of unknown type '" + std::string(tag) + "'");
          section(group, state, number);
          continue;
        }
        // Not every line starting with '[' is a header: "[2001:db8::1]:22" fails match_section and
        // ends in '2', so in a hosts section it is read as a host.
        if (line.front() == '[' && line.back() == ']') throw ReadError("invalid section header");
        if (state == State::hosts)
          hosts_line(line, group);
        else if (state == State::vars)
          vars_line(line);
        else
          child_line(line, group, number);
      } catch (const ReadError& e) {
        throw ReadError("line " + std::to_string(number) + ": " + e.what());
      }
    }
    // Entries are appended in reading order, so the front is the earliest mention still unsettled.
    // For a child the message gives that line, but the last parent that named it.
    if (!m_pending.empty()) {
      const Pending& p = m_pending.front();
      throw ReadError("line " + std::to_string(p.line) + ": " +
                      (p.vars ? "[" + p.name + ":vars] names an undefined group"
                              : "[" + p.parents.back() + ":children] names the undefined group " + in_quotes(p.name)));
    }
  }

 private:
  enum class State { hosts, children, vars };
  // A name mentioned before a hosts or children section defined it. `parents` is filled for a
  // child and stays empty for a vars entry, whose group is already in the inventory, so child_line
  // links it directly.
  struct Pending {
    std::string name;
    std::size_t line;
    bool vars;
    std::vector<std::string> parents;
  };

  Pending* pending(std::string_view name) {
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.name == name; });
    return it == m_pending.end() ? nullptr : &*it;
  }

  void drop_pending(std::string_view name) {
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.name == name; }),
                    m_pending.end());
  }

  void section(const std::string& group, State state, std::size_t number) {
    if (!m_inventory.group_id(group)) {
      // A group already waiting as a child keeps that entry, so its :vars section does not count
      // as its definition.
      if (state == State::vars && !pending(group)) m_pending.push_back(Pending{group, number, true, {}});
      m_inventory.add_group(group);
    }
    if (state == State::vars) return;
    if (Pending* p = pending(group)) {
      if (p->vars)
        drop_pending(group);
      else
        add_pending_children(group, 0);
    }
  }

  void add_pending_children(const std::string& group, int depth) {
    if (depth > k_max_group_depth) throw ReadError("groups nested too deeply");
    Pending* p = pending(group);
    if (!p) return;
    // Copied because `p` points into m_pending, whose elements move when an entry is erased.
    const std::vector<std::string> parents = p->parents;
    for (const std::string& parent : parents) {
      m_inventory.add_child(*m_inventory.group_id(parent), group);
      if (Pending* pp = pending(parent); pp && !pp->vars) add_pending_children(parent, depth + 1);
    }
    drop_pending(group);
  }

  void hosts_line(std::string_view line, const std::string& group) {
    const std::vector<std::string> words = shell_words(line);
    if (words.empty()) throw ReadError("no host name");
    const std::string_view pattern = words[0];
    const std::vector<std::string> names = expand_host_pattern(pattern, m_budget);
    if (!strip(pattern).empty() && strip(pattern).back() == ':' && drop_port(pattern) == pattern)
      throw ReadError("a host pattern ending in ':' (reserved for a port)");
    for (const std::string& name : names)
      if (strip(name) == "---") throw ReadError("'---' as a host name, a sign of a YAML file");
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i].find('=') == std::string::npos) throw ReadError("expected key=value host variable assignment");
    // Hosts are added only after every check on the line has passed, so a refused line adds none
    // of its names.
    const Inventory::Id id = *m_inventory.group_id(group);
    for (const std::string& name : names) m_inventory.add_host(name, id);
  }

  void vars_line(std::string_view line) const {
    // The first '=' splits the line, so "a=b=c" has the key "a" and the value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) throw ReadError("expected key=value");
    if (strip(line.substr(0, eq)) == "ansible_group_priority" && !literal_int_ok(line.substr(eq + 1)))
      throw ReadError("ansible_group_priority is not an integer");
  }

  void child_line(std::string_view line, const std::string& group, std::size_t number) {
    const std::optional<std::string_view> child = match_group_name(line);
    if (!child) throw ReadError("expected a group name");
    if (m_inventory.group_id(*child)) {
      m_inventory.add_child_group(*m_inventory.group_id(group), *m_inventory.group_id(*child));
    } else if (Pending* p = pending(*child)) {
      // Another section names the same child: it gains a parent and keeps the line of its first
      // mention.
      p->parents.push_back(group);
    } else {
      m_pending.push_back(Pending{std::string(*child), number, false, {group}});
    }
  }

  Inventory& m_inventory;
  ExpansionBudget& m_budget;
  std::vector<Pending> m_pending;
};

}  // namespace

// Each call makes a new reader, so names left waiting do not pass from one text to the next, while
// the inventory and the budget carry over.
void read_ini(std::string_view text, Inventory& inventory, ExpansionBudget& budget) {
  IniReader(inventory, budget).read(text);
}

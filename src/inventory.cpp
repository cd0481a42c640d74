#include "inventory.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace {

using Id = std::uint32_t;

// The reader in use gives up on the file; what it added so far stays.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ansible itself stops after reading (a loop created while tidying up).
class InventoryFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Past this many names one pattern is a typo, not an inventory.
constexpr std::size_t k_max_range_hosts = 1'000'000;
// Python's recursion limit ends Ansible's group walk about here.
constexpr int k_max_group_depth = 900;
constexpr int k_max_merge_depth = 64;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, Id, StringHash, std::equal_to<>>;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Non-ASCII bytes count as word characters, as most of Unicode's letters do.
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Python's int() on text: blanks around, a sign, digits with single underscores between.
std::optional<long long> python_int(std::string_view s) {
  s = strip(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  long long value = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(s[i])) return std::nullopt;
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// ---------------------------------------------------------------------------
// The inventory as Ansible builds it: groups with their own hosts, child
// groups and parents, all kept in insertion order.

constexpr Id k_all = 0;
constexpr Id k_ungrouped = 1;

class Inventory {
 public:
  Inventory() {
    add_group("all");
    add_group("ungrouped");
    add_child_group(k_all, k_ungrouped);
  }

  Id add_group(std::string_view name) {
    if (auto it = m_group_ids.find(name); it != m_group_ids.end()) return it->second;
    const Id id = static_cast<Id>(m_groups.size());
    m_groups.push_back(Group{std::string(name), {}, {}, {}});
    m_group_ids.emplace(std::string(name), id);
    return id;
  }

  std::optional<Id> group_id(std::string_view name) const {
    auto it = m_group_ids.find(name);
    if (it == m_group_ids.end()) return std::nullopt;
    return it->second;
  }

  void add_host(std::string_view name, Id group) {
    if (name.empty()) throw ReadError("empty host name");
    Id id;
    if (auto it = m_host_ids.find(name); it != m_host_ids.end()) {
      id = it->second;
    } else {
      id = static_cast<Id>(m_hosts.size());
      m_hosts.push_back(Host{std::string(name), {}});
      m_host_ids.emplace(std::string(name), id);
    }
    std::vector<Id>& groups = m_hosts[id].groups;
    if (std::find(groups.begin(), groups.end(), group) != groups.end()) return;
    groups.push_back(group);
    m_groups[group].hosts.push_back(id);
  }

  // A child named like a group joins as that group, else as the host of that name.
  void add_child(Id parent, std::string_view child) {
    if (auto g = group_id(child)) return add_child_group(parent, *g);
    auto h = m_host_ids.find(child);
    if (h == m_host_ids.end()) throw ReadError(in_quotes(child) + " is not a known host nor group");
    add_host(child, parent);
  }

  void add_child_group(Id parent, Id child) {
    if (parent == child) throw ReadError("group " + in_quotes(m_groups[parent].name) + " cannot be its own child");
    std::vector<Id>& children = m_groups[parent].children;
    if (std::find(children.begin(), children.end(), child) != children.end()) return;
    if (is_ancestor(child, parent))
      throw ReadError("adding group " + in_quotes(m_groups[child].name) + " as child to " +
                      in_quotes(m_groups[parent].name) + " creates a dependency loop");
    children.push_back(child);
    std::vector<Id>& parents = m_groups[child].parents;
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  }

  // Ansible's tidy-up once a reader succeeded: groups without a parent join
  // `all`; hosts only in `all` join `ungrouped`; hosts with a real group
  // leave `ungrouped`.
  void reconcile(std::vector<std::string>& warnings, std::string_view source) {
    try {
      for (Id g = 0; g < m_groups.size(); ++g)
        if (g != k_all && m_groups[g].parents.empty()) add_child_group(k_all, g);
      bool ungrouped_has_real_ancestor = false;
      for (Id g : ancestors(k_ungrouped)) ungrouped_has_real_ancestor |= g != k_all;
      std::vector<char> leaves(m_hosts.size(), 0);
      bool any_leaves = false;
      for (Id h = 0; h < m_hosts.size(); ++h) {
        const std::vector<Id>& groups = m_hosts[h].groups;
        const bool in_ungrouped = std::find(groups.begin(), groups.end(), k_ungrouped) != groups.end();
        if (in_ungrouped) {
          bool other = ungrouped_has_real_ancestor;
          for (Id g : groups) other |= g != k_all && g != k_ungrouped;
          if (other) leaves[h] = any_leaves = true;
        } else if (groups.size() == 1 && groups[0] == k_all) {
          add_child(k_ungrouped, m_hosts[h].name);
        }
      }
      if (any_leaves) {
        std::vector<Id>& members = m_groups[k_ungrouped].hosts;
        members.erase(std::remove_if(members.begin(), members.end(), [&](Id h) { return leaves[h] != 0; }),
                      members.end());
        for (Id h = 0; h < m_hosts.size(); ++h) {
          if (!leaves[h]) continue;
          std::vector<Id>& groups = m_hosts[h].groups;
          groups.erase(std::find(groups.begin(), groups.end(), k_ungrouped));
        }
      }
    } catch (const ReadError& e) {
      throw InventoryFatal(e.what());
    }
    for (const Host& host : m_hosts)
      if (group_id(host.name))
        warnings.push_back(std::string(source) + ": found both group and host with same name: " + host.name);
  }

  // The hosts `all` matches: group by group in walk order, each host once.
  std::vector<std::string> hosts_of_all() const {
    std::vector<std::string> out;
    // A host literally named "all" is what the pattern "all" names first.
    if (auto it = m_host_ids.find(std::string_view("all")); it != m_host_ids.end()) {
      out.push_back("all");
      return out;
    }
    std::vector<char> host_seen(m_hosts.size(), 0);
    for (Id g : walk_from_all())
      for (Id h : m_groups[g].hosts)
        if (!host_seen[h]) {
          host_seen[h] = 1;
          out.push_back(m_hosts[h].name);
        }
    return out;
  }

 private:
  struct Group {
    std::string name;
    std::vector<Id> hosts;
    std::vector<Id> children;
    std::vector<Id> parents;
  };
  struct Host {
    std::string name;
    std::vector<Id> groups;  // the groups it was added to directly
  };

  std::vector<Id> ancestors(Id group) const {
    std::vector<Id> found;
    std::vector<char> seen(m_groups.size(), 0);
    std::vector<Id> todo{group};
    while (!todo.empty()) {
      const Id g = todo.back();
      todo.pop_back();
      for (Id p : m_groups[g].parents)
        if (!seen[p]) {
          seen[p] = 1;
          found.push_back(p);
          todo.push_back(p);
        }
    }
    return found;
  }

  bool is_ancestor(Id candidate, Id group) const {
    const std::vector<Id> all = ancestors(group);
    return std::find(all.begin(), all.end(), candidate) != all.end();
  }

  // Ansible's level-by-level descent from `all`; within a level it takes the
  // groups in an arbitrary order, here in the order they were reached.
  std::vector<Id> walk_from_all() const {
    std::vector<Id> ordered{k_all};
    std::vector<char> seen(m_groups.size(), 0);
    std::vector<Id> level{k_all};
    seen[k_all] = 1;
    for (Id c : m_groups[k_all].children) {
      ordered.push_back(c);
      if (!seen[c]) {
        seen[c] = 1;
        level.push_back(c);
      }
    }
    std::vector<Id> next;
    while (!level.empty()) {
      next.clear();
      for (Id g : level)
        for (Id c : m_groups[g].children)
          if (!seen[c]) {
            seen[c] = 1;
            ordered.push_back(c);
            next.push_back(c);
          }
      level.swap(next);
    }
    return ordered;
  }

  std::vector<Group> m_groups;
  std::vector<Host> m_hosts;
  NameIndex m_group_ids;
  NameIndex m_host_ids;
};

// ---------------------------------------------------------------------------
// Host patterns.

// One `[a:b]` / `[a:b:step]` range of a hostname label.
bool match_label_range(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '[') return false;
  std::size_t j = i + 1;
  auto digits = [&](std::size_t& k) {
    const std::size_t from = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    return k > from;
  };
  if (j + 2 < s.size() && is_alpha(s[j]) && s[j + 1] == ':' && is_alpha(s[j + 2])) {
    j += 3;
  } else {
    if (!digits(j) || j >= s.size() || s[j] != ':') return false;
    ++j;
    if (!digits(j)) return false;
  }
  if (j < s.size() && s[j] == ':') {
    ++j;
    if (!digits(j)) return false;
  }
  if (j >= s.size() || s[j] != ']') return false;
  i = j + 1;
  return true;
}

bool is_hostname(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    std::size_t i = 0;
    bool first = true;
    char last = 0;
    while (i < label.size()) {
      if (label[i] == '[') {
        if (!match_label_range(label, i)) return false;
        last = ']';
      } else if (is_word(label[i]) || (!first && label[i] == '-')) {
        last = label[i++];
      } else {
        return false;
      }
      first = false;
    }
    if (last == '_' || last == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_numeric_range(std::string_view s, std::size_t& i, bool hex) {
  if (i >= s.size() || s[i] != '[') return false;
  std::size_t j = i + 1;
  auto run = [&](bool allow_hex) {
    const std::size_t from = j;
    while (j < s.size() && (is_digit(s[j]) || (allow_hex && std::isxdigit(static_cast<unsigned char>(s[j]))))) ++j;
    return j > from;
  };
  if (!run(hex) || j >= s.size() || s[j] != ':') return false;
  ++j;
  if (!run(hex)) return false;
  if (j < s.size() && s[j] == ':') {
    ++j;
    if (!run(false)) return false;
  }
  if (j >= s.size() || s[j] != ']') return false;
  i = j + 1;
  return true;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    if (i < s.size() && s[i] == '[') {
      if (!is_numeric_range(s, i, false)) return false;
    } else {
      std::size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      const std::string_view n = s.substr(i, j - i);
      const bool ok = (n.size() >= 1 && n.size() <= 2) || (n.size() == 3 && (n[0] == '0' || n[0] == '1')) ||
                      (n.size() == 3 && n[0] == '2' && (n[1] <= '4' || (n[1] == '5' && n[2] <= '5')));
      if (!ok) return false;
      i = j;
    }
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Hex groups, at most one "::", an optional dotted IPv4 tail; close enough to
// tell a bracketed address from garbage.
bool is_ipv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  const std::size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':') {
      ++i;
      continue;
    }
    if (s[i] == '[') {
      if (!is_numeric_range(s, i, true)) return false;
    } else {
      std::size_t j = i;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == '.') return is_ipv4(s.substr(i)) && groups <= 6;
      if (j == i || j - i > 4) return false;
      i = j;
    }
    ++groups;
  }
  return gap != std::string_view::npos ? groups <= 7 : groups == 8;
}

// Splits "host:port" and "[host]:port" the way Ansible does; an address that
// is no valid host name once split keeps its port text.
std::string_view drop_port(std::string_view pattern) {
  std::string_view address = pattern;
  bool had_port = false;
  auto trailing_port = [](std::string_view s) -> std::size_t {  // index of the ':' before the port
    std::size_t i = s.size();
    while (i > 0 && is_digit(s[i - 1])) --i;
    if (i == s.size() || i == 0 || s[i - 1] != ':') return std::string_view::npos;
    return i - 1;
  };
  if (!address.empty() && address.front() == '[') {
    const std::size_t colon = trailing_port(address);
    if (colon != std::string_view::npos && colon >= 2 && address[colon - 1] == ']') {
      address = address.substr(1, colon - 2);
      had_port = true;
    }
  }
  const std::size_t colon = trailing_port(address);
  if (colon != std::string_view::npos) {
    const std::string_view host = address.substr(0, colon);
    bool ok = true;
    for (std::size_t i = 0; ok && i < host.size();) {
      if (host[i] == ':' || host[i] == ']') {
        ok = false;
      } else if (host[i] == '[') {
        const std::size_t close = host.find(']', i + 1);
        if (close == std::string_view::npos) ok = false;
        i = close + 1;
      } else {
        ++i;
      }
    }
    if (ok) {
      address = host;
      had_port = true;
    }
  }
  if (!had_port) return pattern;
  return is_ipv4(address) || is_ipv6(address) || is_hostname(address) ? address : pattern;
}

std::string zero_fill(long long value, std::size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  const std::size_t body = width > (value < 0 ? 1u : 0u) ? width - (value < 0 ? 1 : 0) : 0;
  if (digits.size() < body) digits.insert(0, body - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

constexpr std::string_view k_ascii_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Expands the first [begin:end(:step)] of `line`, then the rest of each result.
void expand_ranges(std::string_view line, std::vector<std::string>& out) {
  if (line.find('|') != std::string_view::npos) throw ReadError("host pattern contains '|'");
  const std::size_t open = line.find('[');
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos || close < open) throw ReadError("host range is not closed");
  const std::string_view head = line.substr(0, open);
  const std::string_view range = line.substr(open + 1, close - open - 1);
  const std::string_view tail = line.substr(close + 1);

  std::vector<std::string_view> bounds;
  for (std::size_t from = 0;;) {
    const std::size_t colon = range.find(':', from);
    bounds.push_back(range.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (bounds.size() != 2 && bounds.size() != 3) throw ReadError("host range must be begin:end or begin:end:step");
  std::string_view begin = bounds[0].empty() ? std::string_view("0") : bounds[0];
  const std::string_view end = bounds[1];
  const std::string_view step_text = bounds.size() == 3 ? bounds[2] : std::string_view("1");
  if (end.empty()) throw ReadError("host range must specify end value");
  std::size_t width = 0;
  if (begin.size() > 1 && begin[0] == '0') {
    if (begin.size() != end.size()) throw ReadError("host range must specify equal-length begin and end formats");
    width = begin.size();
  }

  std::vector<std::string> names;
  auto emit = [&](std::string_view middle) {
    std::string name;
    name.reserve(head.size() + middle.size() + tail.size());
    name.append(head).append(middle).append(tail);
    if (name.find('[') != std::string::npos) {
      expand_ranges(name, out);
    } else {
      if (out.size() >= k_max_range_hosts) throw ReadError("host range expands to too many hosts");
      out.push_back(std::move(name));
    }
  };
  const std::optional<long long> step = python_int(step_text);
  const std::size_t alpha_begin = k_ascii_letters.find(begin);
  const std::size_t alpha_end = k_ascii_letters.find(end);
  if (alpha_begin != std::string_view::npos && alpha_end != std::string_view::npos) {
    if (alpha_begin > alpha_end) throw ReadError("host range must have begin <= end");
    if (step && *step != 0) {
      if (*step > 0)
        for (std::size_t i = alpha_begin; i <= alpha_end; i += static_cast<std::size_t>(*step))
          emit(k_ascii_letters.substr(i, 1));
      return;
    }
  }
  const std::optional<long long> first = python_int(begin);
  const std::optional<long long> last = python_int(end);
  if (!first || !last || !step) throw ReadError("host range bounds are not numbers");
  if (*step == 0) throw ReadError("host range step must not be zero");
  if (*last == std::numeric_limits<long long>::max()) throw ReadError("host range is too large");
  const long long stop = *last + 1;
  if (*step > 0 && stop > *first && static_cast<unsigned long long>(stop - *first) / *step > k_max_range_hosts)
    throw ReadError("host range expands to too many hosts");
  if (*step < 0 && stop < *first && static_cast<unsigned long long>(*first - stop) / -*step > k_max_range_hosts)
    throw ReadError("host range expands to too many hosts");
  for (long long v = *first; *step > 0 ? v < stop : v > stop; v += *step)
    emit(width ? zero_fill(v, width) : std::to_string(v));
}

std::vector<std::string> expand_host_pattern(std::string_view pattern) {
  const std::string_view name = drop_port(pattern);
  std::vector<std::string> out;
  if (name.find('[') == std::string_view::npos)
    out.emplace_back(name);
  else
    expand_ranges(name, out);
  return out;
}

// ---------------------------------------------------------------------------
// YAML: yaml-cpp's events build a compact node table (aliases share nodes);
// the checks Ansible's loader makes while constructing values happen here,
// before any group is read, as Ansible loads the whole file first.

enum class Kind : std::uint8_t { null_value, scalar, mapping, sequence };
// What a value becomes in Python: only these distinctions matter to the reader.
enum class Type : std::uint8_t { none, string, boolean, integer, floating, other, mapping, merge_key, value_key };

struct Node {
  Kind kind;
  Type type;
  bool falsy;
  bool has_merge;
  std::uint32_t begin;  // text offset (scalars) or first item (collections)
  std::uint32_t size;   // text length or item count (pairs count twice)
};

constexpr Id k_null_node = 0;

bool match_int_1_1(std::string_view s, bool& zero) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto only = [&](std::string_view body, auto pred) {
    if (body.empty()) return false;
    zero = true;
    for (char c : body) {
      if (c == '_') continue;
      if (!pred(c)) return false;
      if (c != '0') zero = false;
    }
    return true;
  };
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') return only(s.substr(2), [](char c) { return c == '0' || c == '1'; });
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    return only(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (s == "0") return zero = true;
  if (s[0] == '0') return only(s.substr(1), [](char c) { return c >= '0' && c <= '7'; });
  if (!is_digit(s[0])) return false;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return only(s, [](char c) { return is_digit(c); });
  // sexagesimal: 1:30 is 90
  if (!only(s.substr(0, colon), [](char c) { return is_digit(c); })) return false;
  std::string_view rest = s.substr(colon);
  while (!rest.empty()) {
    if (rest[0] != ':') return false;
    std::size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 1 || n > 3 || (n == 3 && rest[1] > '5')) return false;
    rest.remove_prefix(n);
  }
  zero = false;
  return true;
}

bool match_float_1_1(std::string_view s, bool& zero) {
  zero = false;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (body.size() != s.size() && !body.empty() && body[0] == '.' && s[0] != '.') {
    // a signed ".5" is not a YAML 1.1 float
    return false;
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])* . [0-9_]* ([eE][-+][0-9]+)?  or  .[0-9][0-9_]*(...)
  std::size_t i = 0;
  bool nonzero = false;
  if (i < body.size() && body[i] == '.') {
    if (body.size() < 2 || !is_digit(body[1])) return false;
  } else {
    if (i >= body.size() || !is_digit(body[i])) return false;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) nonzero |= body[i++] > '0';
    while (i < body.size() && body[i] == ':') {
      std::size_t n = i + 1;
      while (n < body.size() && is_digit(body[n])) ++n;
      if (n == i + 1 || n > i + 3 || (n == i + 3 && body[i + 1] > '5')) return false;
      nonzero = true;
      i = n;
    }
  }
  if (i >= body.size() || body[i] != '.') return false;
  ++i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) nonzero |= body[i++] > '0';
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    if (i + 2 > body.size() || (body[i + 1] != '-' && body[i + 1] != '+') || !all_digits(body.substr(i + 2))) return false;
    i = body.size();
  }
  if (i != body.size()) return false;
  zero = !nonzero;
  return true;
}

bool match_timestamp(std::string_view s) {
  auto d = [&](std::size_t i) { return i < s.size() && is_digit(s[i]); };
  if (!(d(0) && d(1) && d(2) && d(3)) || s.size() < 8 || s[4] != '-') return false;
  std::size_t i = 5;
  if (!d(i)) return false;
  i += d(i + 1) ? 2 : 1;
  if (i >= s.size() || s[i] != '-' || !d(i + 1)) return false;
  i += d(i + 2) ? 3 : 2;
  if (i == s.size()) return true;
  // a time part follows: only the date form matters for telling it from a name
  return s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// YAML 1.1 implicit typing of a plain scalar, as PyYAML resolves it.
Type resolve_plain(std::string_view s, bool& falsy) {
  falsy = false;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    falsy = true;
    return Type::none;
  }
  switch (s[0]) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': {
      static constexpr std::string_view k_true[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
      static constexpr std::string_view k_false[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
      for (std::string_view t : k_true)
        if (s == t) return Type::boolean;
      for (std::string_view f : k_false)
        if (s == f) return falsy = true, Type::boolean;
      return Type::string;
    }
    case '<':
      return s == "<<" ? Type::merge_key : Type::string;
    case '=':
      return s == "=" ? Type::value_key : Type::string;
    default:
      break;
  }
  if (!(is_digit(s[0]) || s[0] == '-' || s[0] == '+' || s[0] == '.')) return Type::string;
  bool zero = false;
  if (match_int_1_1(s, zero)) return falsy = zero, Type::integer;
  if (match_float_1_1(s, zero)) return falsy = zero, Type::floating;
  if (match_timestamp(s)) return Type::other;
  return Type::string;
}

constexpr std::string_view k_core = "tag:yaml.org,2002:";

class YamlTree : public YAML::EventHandler {
 public:
  YamlTree() { m_nodes.push_back(Node{Kind::null_value, Type::none, true, false, 0, 0}); }

  Id root() const { return m_root; }
  bool has_root() const { return m_has_root; }
  const Node& node(Id id) const { return m_nodes[id]; }
  std::string_view text(Id id) const { return std::string_view(m_text).substr(m_nodes[id].begin, m_nodes[id].size); }
  const Id* items(Id id) const { return m_items.data() + m_nodes[id].begin; }
  bool is_string(Id id) const { return m_nodes[id].kind == Kind::scalar && m_nodes[id].type == Type::string; }
  bool is_mapping(Id id) const { return m_nodes[id].type == Type::mapping; }
  bool is_none(Id id) const { return m_nodes[id].type == Type::none; }

  void OnDocumentStart(const YAML::Mark&) override {
    if (++m_documents > 1) throw ReadError("more than one YAML document");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Id id = k_null_node;
    if (anchor) id = add(Node{Kind::null_value, Type::none, true, false, 0, 0});
    remember(anchor, id);
    attach(id, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= m_anchors.size()) throw ReadError(at(mark) + "unknown alias");
    const Id id = m_anchors[anchor];
    if (in_key_position() && (m_nodes[id].kind == Kind::mapping || m_nodes[id].kind == Kind::sequence))
      throw ReadError(at(mark) + "a mapping or sequence as a key");
    attach(id, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n{Kind::scalar, Type::string, value.empty(), false, static_cast<std::uint32_t>(m_text.size()),
           static_cast<std::uint32_t>(value.size())};
    const bool key = in_key_position();
    if (tag == "?") {
      n.type = resolve_plain(value, n.falsy);
      if (n.type == Type::value_key && key) n.type = Type::string;
      if ((n.type == Type::merge_key || n.type == Type::value_key) && !key)
        throw ReadError(at(mark) + "'" + value + "' is not a value");
    } else if (tag == "!" || tag == "!unsafe") {
      n.type = Type::string;
    } else if (tag == "!vault" || tag == "!vault-encrypted") {
      n.type = Type::other;
      n.falsy = false;
    } else if (tag.compare(0, k_core.size(), k_core) == 0) {
      const std::string_view t = std::string_view(tag).substr(k_core.size());
      bool zero = false;
      if (t == "str" || t == "python/unicode") {
        n.type = Type::string;
      } else if (t == "null") {
        n.type = Type::none;
        n.falsy = true;
      } else if (t == "bool") {
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "yes" || lower == "true" || lower == "on") {
          n.type = Type::boolean;
          n.falsy = false;
        } else if (lower == "no" || lower == "false" || lower == "off") {
          n.type = Type::boolean;
          n.falsy = true;
        } else {
          throw ReadError(at(mark) + "not a boolean");
        }
      } else if (t == "int") {
        if (!match_int_1_1(value, zero)) throw ReadError(at(mark) + "not an integer");
        n.type = Type::integer;
        n.falsy = zero;
      } else if (t == "float") {
        if (match_float_1_1(value, zero) || match_int_1_1(value, zero)) {
          n.falsy = zero;
        } else {
          char* end = nullptr;
          const double d = std::strtod(value.c_str(), &end);
          if (value.empty() || end != value.c_str() + value.size()) throw ReadError(at(mark) + "not a number");
          n.falsy = d == 0.0;
        }
        n.type = Type::floating;
      } else if (t == "binary" || t == "timestamp") {
        n.type = Type::other;
      } else if (t == "merge") {
        if (!key) throw ReadError(at(mark) + "a merge key used as a value");
        n.type = Type::merge_key;
      } else {
        throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a scalar");
      }
    } else {
      throw ReadError(at(mark) + "unknown tag '" + tag + "'");
    }
    m_text.append(value);
    const Id id = add(n);
    remember(anchor, id);
    attach(id, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    bool pairs = false;
    if (!(tag == "?" || tag == "!" || tag == "!unsafe" || tag == std::string(k_core) + "seq")) {
      if (tag == std::string(k_core) + "omap" || tag == std::string(k_core) + "pairs")
        pairs = true;
      else
        throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a sequence");
    }
    start(Node{Kind::sequence, Type::other, true, pairs, 0, 0}, anchor, mark);
  }

  void OnSequenceEnd() override {
    const Id id = finish();
    Node& n = m_nodes[id];
    if (n.has_merge)  // !!omap / !!pairs: a list of one-pair mappings
      for (std::uint32_t i = 0; i < n.size; ++i) {
        const Node& item = m_nodes[m_items[n.begin + i]];
        if (item.kind != Kind::mapping || item.size != 2) throw ReadError("an ordered map entry is not a one-pair mapping");
      }
    n.has_merge = false;
  }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Type type = Type::mapping;
    if (tag == std::string(k_core) + "set") {
      type = Type::other;
    } else if (!(tag == "?" || tag == "!" || tag == "!unsafe" || tag == std::string(k_core) + "map" ||
                 tag == std::string(k_core) + "python/dict")) {
      throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a mapping");
    }
    start(Node{Kind::mapping, type, true, false, 0, 0}, anchor, mark);
  }

  void OnMapEnd() override {
    const Id id = finish();
    Node& n = m_nodes[id];
    for (std::uint32_t i = 0; i < n.size; i += 2) {
      const Node& key = m_nodes[m_items[n.begin + i]];
      if (key.type != Type::merge_key) continue;
      n.has_merge = true;
      const Node& value = m_nodes[m_items[n.begin + i + 1]];
      bool ok = value.kind == Kind::mapping;
      if (value.kind == Kind::sequence) {
        ok = true;
        for (std::uint32_t j = 0; j < value.size; ++j) ok &= m_nodes[m_items[value.begin + j]].kind == Kind::mapping;
      }
      if (!ok) throw ReadError("a merge key needs a mapping or a list of mappings");
    }
  }

 private:
  struct Frame {
    Id node;
    std::size_t pending;  // where this collection's items start in m_pending
  };

  static std::string at(const YAML::Mark& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
  }

  Id add(const Node& n) {
    if (m_nodes.size() >= std::numeric_limits<Id>::max() - 1) throw ReadError("file too large");
    m_nodes.push_back(n);
    return static_cast<Id>(m_nodes.size() - 1);
  }

  void remember(YAML::anchor_t anchor, Id id) {
    if (!anchor) return;
    if (m_anchors.size() <= anchor) m_anchors.resize(anchor + 1, k_null_node);
    m_anchors[anchor] = id;
  }

  bool in_key_position() const {
    return !m_stack.empty() && m_nodes[m_stack.back().node].kind == Kind::mapping &&
           (m_pending.size() - m_stack.back().pending) % 2 == 0;
  }

  void attach(Id id, const YAML::Mark&) {
    if (m_stack.empty()) {
      m_root = id;
      m_has_root = true;
    } else {
      m_pending.push_back(id);
    }
  }

  void start(const Node& n, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (in_key_position()) throw ReadError(at(mark) + "a mapping or sequence as a key");
    const Id id = add(n);
    remember(anchor, id);
    attach(id, mark);
    m_stack.push_back(Frame{id, m_pending.size()});
  }

  Id finish() {
    const Frame f = m_stack.back();
    m_stack.pop_back();
    Node& n = m_nodes[f.node];
    n.begin = static_cast<std::uint32_t>(m_items.size());
    n.size = static_cast<std::uint32_t>(m_pending.size() - f.pending);
    n.falsy = n.size == 0;
    m_items.insert(m_items.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(f.pending), m_pending.end());
    m_pending.resize(f.pending);
    return f.node;
  }

  std::vector<Node> m_nodes;
  std::vector<Id> m_items;
  std::vector<Id> m_pending;
  std::vector<Frame> m_stack;
  std::vector<Id> m_anchors;
  std::string m_text;
  Id m_root = k_null_node;
  bool m_has_root = false;
  int m_documents = 0;
};

// PyYAML refuses characters outside YAML's printable set, and text that is not UTF-8.
void check_printable(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
        throw ReadError("line " + std::to_string(line) + ": a control character");
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || len > text.size() - i) throw ReadError("line " + std::to_string(line) + ": not UTF-8");
    std::uint32_t cp = c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) throw ReadError("line " + std::to_string(line) + ": not UTF-8");
      cp = (cp << 6) | (cc & 0x3f);
    }
    const bool printable = cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
                           (cp >= 0x10000 && cp <= 0x10ffff);
    if (!printable) throw ReadError("line " + std::to_string(line) + ": a character YAML does not allow");
    i += len;
  }
}

struct Entry {
  Id key;
  Id value;
};

class YamlReader {
 public:
  YamlReader(const YamlTree& tree, Inventory& inventory, std::vector<std::string>& warnings, std::string_view source)
      : m_tree(tree), m_inventory(inventory), m_warnings(warnings), m_source(source) {}

  void read() {
    const Id root = m_tree.root();
    if (!m_tree.has_root() || m_tree.node(root).falsy) throw ReadError("the file is empty");
    if (!m_tree.is_mapping(root)) throw ReadError("the top level is not a mapping");
    const std::vector<Entry> groups = entries(root);
    for (const Entry& e : groups)
      if (m_tree.is_string(e.key) && m_tree.text(e.key) == "plugin" && !m_tree.node(e.value).falsy)
        throw ReadError("a plugin configuration, not an inventory");
    for (const Entry& e : groups) parse_group(e.key, e.value, 0);
  }

 private:
  // The mapping as Python sees it: merged keys first, then its own; a key
  // given twice keeps its first place and takes its last value.
  std::vector<Entry> entries(Id map) const {
    std::vector<Entry> pairs;
    flatten(map, pairs, 0);
    if (pairs.size() < 2) return pairs;
    std::vector<Entry> out;
    out.reserve(pairs.size());
    if (pairs.size() <= 16) {
      for (const Entry& p : pairs) {
        auto same = std::find_if(out.begin(), out.end(), [&](const Entry& o) { return same_key(o.key, p.key); });
        if (same == out.end())
          out.push_back(p);
        else
          same->value = p.value;
      }
      return out;
    }
    std::unordered_map<std::string_view, std::size_t> strings;
    strings.reserve(pairs.size());
    for (const Entry& p : pairs) {
      if (m_tree.is_string(p.key)) {
        auto [it, fresh] = strings.emplace(m_tree.text(p.key), out.size());
        if (!fresh) {
          out[it->second].value = p.value;
          continue;
        }
        out.push_back(p);
        continue;
      }
      auto same = std::find_if(out.begin(), out.end(), [&](const Entry& o) { return same_key(o.key, p.key); });
      if (same == out.end())
        out.push_back(p);
      else
        same->value = p.value;
    }
    return out;
  }

  void flatten(Id map, std::vector<Entry>& out, int depth) const {
    if (depth > k_max_merge_depth) throw ReadError("merge keys nested too deeply");
    const Node& n = m_tree.node(map);
    const Id* items = m_tree.items(map);
    if (!n.has_merge) {
      for (std::uint32_t i = 0; i < n.size; i += 2) out.push_back(Entry{items[i], items[i + 1]});
      return;
    }
    for (std::uint32_t i = 0; i < n.size; i += 2) {
      if (m_tree.node(items[i]).type != Type::merge_key) continue;
      const Id value = items[i + 1];
      if (m_tree.node(value).kind == Kind::mapping) {
        flatten(value, out, depth + 1);
      } else {
        const Node& seq = m_tree.node(value);
        for (std::uint32_t j = seq.size; j > 0; --j) flatten(m_tree.items(value)[j - 1], out, depth + 1);
      }
    }
    for (std::uint32_t i = 0; i < n.size; i += 2)
      if (m_tree.node(items[i]).type != Type::merge_key) out.push_back(Entry{items[i], items[i + 1]});
  }

  bool same_key(Id a, Id b) const {
    const Node& x = m_tree.node(a);
    const Node& y = m_tree.node(b);
    if (x.type != y.type) return false;
    if (x.type == Type::none) return true;
    return m_tree.text(a) == m_tree.text(b);
  }

  std::string name_of(Id key) const {
    if (m_tree.node(key).kind == Kind::null_value) return "null";
    return in_quotes(m_tree.text(key));
  }

  // A section given as one string names a single member.
  std::vector<Entry> members(Id section) const {
    if (m_tree.is_string(section)) return {Entry{section, k_null_node}};
    return entries(section);
  }

  void warn(const std::string& message) { m_warnings.push_back(std::string(m_source) + ": " + message); }

  // Returns the name the parent links to: the group's, or a string key that
  // was no group definition (it may still name a host).
  std::optional<std::string_view> parse_group(Id key, Id data, int depth) {
    if (depth > k_max_group_depth) throw ReadError("groups nested too deeply");
    const bool key_is_string = m_tree.is_string(key);
    if (!m_tree.is_mapping(data) && !m_tree.is_none(data)) {
      warn("skipping " + name_of(key) + ", it is not a valid group definition");
      if (!key_is_string) return std::nullopt;
      return m_tree.text(key);
    }
    if (!key_is_string || m_tree.text(key).empty()) throw ReadError("invalid group name " + name_of(key));
    const std::string_view name = m_tree.text(key);
    const Id group = m_inventory.add_group(name);
    if (m_tree.is_none(data)) return name;

    const std::vector<Entry> keys = entries(data);
    static constexpr std::string_view k_sections[] = {"vars", "children", "hosts"};
    for (std::string_view section : k_sections)
      for (const Entry& e : keys)
        if (m_tree.is_string(e.key) && m_tree.text(e.key) == section && !m_tree.is_string(e.value) &&
            !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value))
          throw ReadError("the \"" + std::string(section) + "\" entry of group " + in_quotes(name) +
                          " is not a mapping");

    for (const Entry& e : keys) {
      const std::string_view k = m_tree.is_string(e.key) ? m_tree.text(e.key) : std::string_view();
      const bool section = m_tree.is_string(e.key) && (k == "vars" || k == "children" || k == "hosts");
      if (!(section && m_tree.is_string(e.value)) && !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value)) {
        warn("skipping key " + name_of(e.key) + " in group " + in_quotes(name) + ", it is not a mapping");
        continue;
      }
      if (m_tree.is_none(e.value)) continue;
      if (!section) {
        warn("skipping unexpected key " + name_of(e.key) + " in group " + in_quotes(name) +
             ", only \"vars\", \"children\" and \"hosts\" are valid");
        continue;
      }
      if (k == "vars") {
        for (const Entry& v : members(e.value))
          if (m_tree.is_string(v.key) && m_tree.text(v.key) == "ansible_group_priority") check_priority(v.value, name);
      } else if (k == "children") {
        for (const Entry& c : members(e.value)) {
          const std::optional<std::string_view> child = parse_group(c.key, c.value, depth + 1);
          if (!child) throw ReadError(name_of(c.key) + " is not a known host nor group");
          m_inventory.add_child(group, *child);
        }
      } else {
        for (const Entry& h : members(e.value)) add_hosts(h, group);
      }
    }
    return name;
  }

  void add_hosts(const Entry& h, Id group) {
    if (!m_tree.is_string(h.key))
      throw ReadError("host pattern " + name_of(h.key) + " must be a string; quote numbers");
    const std::vector<std::string> names = expand_host_pattern(m_tree.text(h.key));
    if (!m_tree.node(h.value).falsy && !m_tree.is_mapping(h.value))
      throw ReadError("the variables of host " + in_quotes(m_tree.text(h.key)) + " are not a mapping");
    for (const std::string& name : names) m_inventory.add_host(name, group);
  }

  // Ansible converts the group priority with int() at once.
  void check_priority(Id value, std::string_view group) const {
    const Node& n = m_tree.node(value);
    bool ok = n.type == Type::integer || n.type == Type::boolean;
    if (n.type == Type::floating) ok = m_tree.text(value).find_first_of("nN") == std::string_view::npos;
    if (n.type == Type::string) ok = python_int(m_tree.text(value)).has_value();
    if (!ok) throw ReadError("ansible_group_priority of group " + in_quotes(group) + " is not an integer");
  }

  const YamlTree& m_tree;
  Inventory& m_inventory;
  std::vector<std::string>& m_warnings;
  std::string_view m_source;
};

// ---------------------------------------------------------------------------
// yaml-cpp's scanner is slow, and most of a large inventory is host
// variables, of which the reader only needs "a mapping". A line scan blanks
// the host variable blocks made only of plain one-line `key: value` lines
// (line numbers stay); it stops blanking at the first line whose structure
// it does not fully understand and leaves the rest to yaml-cpp.

bool plain_key_char(char c) {
  return !(c == '#' || c == '\'' || c == '"' || c == '{' || c == '}' || c == '&' || c == '*' || c == '!' ||
           c == '|' || c == '>' || c == '%' || c == '@' || c == '`' || c == '\t' || c == '\r' ||
           static_cast<unsigned char>(c) < 0x20);
}

bool plain_value_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '/' || c == '=' || c == '+' || c == '~' ||
         c == '-' || c == ':' || c == ' ' || static_cast<unsigned char>(c) >= 0x80;
}

// A one-line plain scalar that cannot start anything longer or fail to load.
bool simple_plain_value(std::string_view v) {
  if (v.empty() || v.back() == ' ' || v.back() == ':' || v[0] == '=' || v[0] == ':' || v[0] == ' ') return false;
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
  std::vector<char> open;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '[' || c == '{') {
      open.push_back(c == '[' ? ']' : '}');
    } else if (c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return false;
      open.pop_back();
      if (open.empty() && i + 1 != v.size()) return false;
    } else if (!(plain_value_char(c) || c == ',') || c == '=') {
      return false;
    } else if ((c == '-' || c == '?' ) && (i + 1 == v.size() || v[i + 1] == ' ') && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '[' || v[i - 1] == ',')) {
      return false;
    }
  }
  return open.empty();
}

bool simple_inline_value(std::string_view v) {
  if (v == "~" || simple_plain_value(v) || simple_flow_value(v)) return true;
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
    if (content[i] == ':' && (i + 1 == content.size() || content[i + 1] == ' ')) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos || content[colon - 1] == ' ') return false;
  key = content.substr(0, colon);
  value = colon + 1 < content.size() ? content.substr(colon + 2) : std::string_view();
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  return value.empty() || simple_inline_value(value);
}

std::string blank_host_variables(std::string_view text) {
  if (text.find('\r') != std::string_view::npos || text.find('\t') != std::string_view::npos ||
      text.find("\xc2\x85") != std::string_view::npos || text.find("\xe2\x80\xa8") != std::string_view::npos ||
      text.find("\xe2\x80\xa9") != std::string_view::npos)
    return std::string(text);
  struct Line {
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
          simple = lines[j].indent == line.indent && split_key_line(lines[j].content, key, value);
        }
        if (simple)
          for (std::size_t j = i; j < end; ++j) blanked[j] = 1;
      }
      pending = Kind::none;
      i = end - 1;
      continue;
    }
    if (line.indent > levels.back().indent) {
      if (pending != Kind::groups && pending != Kind::sections && pending != Kind::hosts) break;
      if (line.indent <= pending_indent) break;
      levels.push_back(Level{line.indent, pending});
    } else {
      while (levels.size() > 1 && levels.back().indent > line.indent) levels.pop_back();
      if (levels.back().indent != line.indent) break;
    }
    pending = Kind::none;
    std::string_view key;
    std::string_view value;
    if (!split_key_line(line.content, key, value)) break;
    Kind next = Kind::skip;
    switch (levels.back().kind) {
      case Kind::groups: next = Kind::sections; break;
      case Kind::sections: next = key == "children" ? Kind::groups : key == "hosts" ? Kind::hosts : Kind::skip; break;
      case Kind::hosts: next = Kind::host_block; break;
      default: break;
    }
    if (key == "<<") break;
    pending = value.empty() ? next : Kind::skip;
    pending_indent = line.indent;
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (!blanked[j]) {
      out.append(lines[j].content.data() - lines[j].indent, lines[j].indent + lines[j].content.size());
    }
    if (j + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += '\n';
  }
  return out;
}

void read_yaml(std::string_view text, Inventory& inventory, std::vector<std::string>& warnings,
               std::string_view source) {
  if (text.substr(0, 14) == "$ANSIBLE_VAULT") throw ReadError("the file is vault-encrypted");
  check_printable(text);
  YamlTree tree;
  try {
    std::istringstream in{blank_host_variables(text)};
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(tree)) {
    }
  } catch (const YAML::Exception& e) {
    throw ReadError("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                    ": " + e.msg);
  }
  YamlReader(tree, inventory, warnings, source).read();
}

// ---------------------------------------------------------------------------
// INI.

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
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// POSIX shell words with `#` comments, as Python's shlex.split(comments=True).
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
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
  if (line.empty() || line[0] != '[') return false;
  std::size_t i = 1;
  while (i < line.size() && line[i] != ':' && line[i] != ']' && !is_space(line[i])) ++i;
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
  while (i < line.size() && is_space(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// A group name line of a :children section.
std::optional<std::string_view> match_group_name(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] != ':' && line[i] != ']' && !is_space(line[i])) ++i;
  if (i == 0) return std::nullopt;
  const std::string_view name = line.substr(0, i);
  while (i < line.size() && is_space(line[i])) ++i;
  if (i != line.size() && line[i] != '#') return std::nullopt;
  return name;
}

// What int() makes of a value Python's literal_eval read from the INI file.
bool ini_priority_ok(std::string_view v) {
  v = strip(v);
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) return python_int(v.substr(1, v.size() - 2)).has_value();
  if (v == "True" || v == "False" || python_int(v)) return true;
  bool zero = false;
  if (match_int_1_1(v, zero)) return true;
  std::string s(v);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(d) && s.find_first_of("nNiI") == std::string::npos;
}

class IniReader {
 public:
  explicit IniReader(Inventory& inventory) : m_inventory(inventory) {}

  void read(std::string_view text) {
    if (text.substr(0, 14) == "$ANSIBLE_VAULT") throw ReadError("the file is vault-encrypted");
    std::string group = "ungrouped";
    State state = State::hosts;
    std::size_t number = 0;
    for (std::string_view raw : split_lines(text)) {
      ++number;
      const std::string_view line = strip(raw);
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
    if (!m_pending.empty()) {
      const Pending& p = m_pending.front();
      throw ReadError("line " + std::to_string(p.line) + ": " +
                      (p.vars ? "[" + p.name + ":vars] names an undefined group"
                              : "[" + p.parents.back() + ":children] names the undefined group " + in_quotes(p.name)));
    }
  }

 private:
  enum class State { hosts, children, vars };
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
    const std::vector<std::string> names = expand_host_pattern(pattern);
    if (!strip(pattern).empty() && strip(pattern).back() == ':' && drop_port(pattern) == pattern)
      throw ReadError("a host pattern ending in ':' (reserved for a port)");
    for (const std::string& name : names)
      if (strip(name) == "---") throw ReadError("'---' as a host name, a sign of a YAML file");
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i].find('=') == std::string::npos) throw ReadError("expected key=value host variable assignment");
    const Id id = *m_inventory.group_id(group);
    for (const std::string& name : names) m_inventory.add_host(name, id);
  }

  void vars_line(std::string_view line) const {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) throw ReadError("expected key=value");
    if (strip(line.substr(0, eq)) == "ansible_group_priority" && !ini_priority_ok(line.substr(eq + 1)))
      throw ReadError("ansible_group_priority is not an integer");
  }

  void child_line(std::string_view line, const std::string& group, std::size_t number) {
    const std::optional<std::string_view> child = match_group_name(line);
    if (!child) throw ReadError("expected a group name");
    if (m_inventory.group_id(*child)) {
      m_inventory.add_child_group(*m_inventory.group_id(group), *m_inventory.group_id(*child));
    } else if (Pending* p = pending(*child)) {
      p->parents.push_back(group);
    } else {
      m_pending.push_back(Pending{std::string(*child), number, false, {group}});
    }
  }

  Inventory& m_inventory;
  std::vector<Pending> m_pending;
};

std::string describe_failure(const std::string& yaml_error, const std::string& ini_error, bool tried_yaml) {
  std::string why = "could not be read as an inventory: ";
  if (tried_yaml) why += "as YAML, " + yaml_error + "; ";
  why += "as INI, " + ini_error;
  return why;
}

InventoryListing read_inventory(std::string_view text, std::string_view source, bool try_yaml) {
  InventoryListing listing;
  Inventory inventory;
  bool parsed = false;
  std::string yaml_error;
  std::string ini_error;
  if (try_yaml) {
    try {
      read_yaml(text, inventory, listing.warnings, source);
      parsed = true;
    } catch (const ReadError& e) {
      yaml_error = e.what();
    }
  }
  if (!parsed) {
    try {
      IniReader(inventory).read(text);
      parsed = true;
    } catch (const ReadError& e) {
      ini_error = e.what();
    }
  }
  if (parsed) {
    try {
      inventory.reconcile(listing.warnings, source);
    } catch (const InventoryFatal& e) {
      listing.warnings.push_back(std::string(source) + ": " + e.what() + "; no hosts listed");
      return listing;
    }
  }
  listing.hosts = inventory.hosts_of_all();
  if (!parsed) {
    std::string line = std::string(source) + " " + describe_failure(yaml_error, ini_error, try_yaml);
    if (!listing.hosts.empty())
      line += " (listing the " + std::to_string(listing.hosts.size()) +
              (listing.hosts.size() == 1 ? " host" : " hosts") + " read before the error)";
    listing.warnings.push_back(line);
  }
  return listing;
}

}  // namespace

InventoryListing list_inventory_hosts(std::string_view text) { return read_inventory(text, "inventory", true); }

InventoryListing read_inventory_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string source = file.string();
  if (std::filesystem::is_directory(file, ec)) {
    InventoryListing listing;
    listing.warnings.push_back("cannot read inventory " + source + ": it is a directory");
    return listing;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    InventoryListing listing;
    listing.warnings.push_back("cannot read inventory " + source + ": " + std::strerror(error));
    return listing;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    InventoryListing listing;
    listing.warnings.push_back("cannot read inventory " + source + ": read error");
    return listing;
  }
  const std::string ext = file.extension().string();
  const bool try_yaml = ext.empty() || ext == ".yml" || ext == ".yaml" || ext == ".json";
  return read_inventory(text, source, try_yaml);
}

// Ansible's host selection for a --limit (InventoryManager: split_host_pattern,
// subset, order_patterns, _evaluate_patterns, _enumerate_matches, _match_list).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"
#include "file_io.hpp"
#include "host_pattern.hpp"
#include "inventory.hpp"
#include "model.hpp"
#include "python_regex.hpp"
#include "python_text.hpp"
#include "utf8.hpp"

namespace {

using Id = Inventory::Id;

// ---- The limit as patterns ----

// One pattern of the limit, stripped; `file` names the limit file it was
// read from (empty for the operator's own typing).
struct Pattern {
  std::string text;
  std::string file;

  // The pattern as a reason may name it: a line of a file is never quoted.
  std::string shown() const { return file.empty() ? "'" + text + "'" : "a pattern of the limit file " + file; }
};

// A limit file bigger than this is not read for the check.
constexpr std::size_t k_max_limit_file_bytes = std::size_t{64} << 20;

// Why a limit stops short of a selection.
struct Stop {
  bool refused = false;  // Ansible stops on it too; else only the check cannot follow it
  std::string why;
};

// The lines of the limit file `name` (after its '@'), as Ansible's subset()
// reads them: relative to the run's working directory, universal newlines,
// split on "\n", each stripped (empty ones are dropped later).
std::optional<Stop> read_limit_file(const std::filesystem::path& working_dir, const std::string& name,
                                    std::vector<Pattern>& out) {
  const std::string shown = "@" + name;
  if (name.empty() || name.find('\0') != std::string::npos)
    return Stop{true, "Unable to find limit file " + name};
  const std::filesystem::path path = working_dir / name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)
      return Stop{true, "Unable to find limit file " + name};
    return Stop{true, "cannot read limit file " + name + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Stop{true, "Unable to find limit file " + name + ": it is not a regular file"};
  // Never waits on a FIFO swapped in since the stat.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Stop{true, "cannot read limit file " + name + ": " + std::strerror(errno)};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Stop{true, "Unable to find limit file " + name + ": it is not a regular file"};
  std::string text;
  switch (read_all(fd.get(), text, k_max_limit_file_bytes)) {
    case ReadAll::done: break;
    case ReadAll::too_large:
      return Stop{false, "the limit file " + shown + " is larger than " +
                             std::to_string(k_max_limit_file_bytes >> 20) + " MiB"};
    case ReadAll::failed: return Stop{true, "cannot read limit file " + name + ": " + std::strerror(errno)};
  }
  for (std::size_t i = 0; i < text.size();)
    if (!decode_utf8(text, i)) return Stop{false, "the limit file " + shown + " is not UTF-8 text"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    const std::string_view line = strip_unicode(std::string_view(text).substr(start, i - start));
    if (!line.empty()) out.push_back(Pattern{std::string(line), shown});
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return std::nullopt;
}

enum class Kind { add, keep_only, remove };

Kind kind_of(std::string_view pattern) {
  return pattern.front() == '!' ? Kind::remove : pattern.front() == '&' ? Kind::keep_only : Kind::add;
}

// The limit's patterns, "@file" ones replaced by the file's lines, in
// order_patterns' order: adds, then '&' ones, then '!' ones, after `all`
// when there are no adds.
std::optional<Stop> patterns_of(std::string_view limit, const std::filesystem::path& working_dir,
                                std::vector<Pattern>& out) {
  std::string_view file;  // the last limit file read
  for (std::string_view p : split_limit(limit)) {
    if (p.front() != '@') {
      out.push_back(Pattern{std::string(p), {}});
      continue;
    }
    if (std::optional<Stop> stop = read_limit_file(working_dir, std::string(p.substr(1)), out)) return stop;
    file = p;
  }
  // Ansible takes a limit without any pattern for none: every host.
  if (out.empty() && !file.empty())
    return Stop{true, "the limit file " + std::string(file) + " holds no pattern: Ansible would run on every host"};
  std::stable_sort(out.begin(), out.end(),
                   [](const Pattern& a, const Pattern& b) { return kind_of(a.text) < kind_of(b.text); });
  if (out.empty() || kind_of(out.front().text) != Kind::add) out.insert(out.begin(), Pattern{"all", {}});
  return std::nullopt;
}

// ---- Subscripts ----

// "NAME[3]", "NAME[-1]", "NAME[1:4]", "NAME[2:]" or "NAME[1-4]", as
// Ansible's PATTERN_WITH_SUBSCRIPT matches them: the name, the start, and
// the end (nullopt for a single index; -1 for an open end). Numbers of any
// size: past k_huge_index each counts as k_huge_index, which no list reaches.
struct Subscript {
  std::string_view name;
  long long start = 0;
  std::optional<long long> end;
};

constexpr long long k_huge_index = 1'000'000'000'000'000LL;

std::optional<Subscript> subscript_of(std::string_view pattern) {
  if (pattern.size() < 4 || pattern.back() != ']') return std::nullopt;
  const std::size_t open = pattern.rfind('[');
  // `(.+)` takes no line end.
  if (open == std::string_view::npos || open == 0 || pattern.substr(0, open).find('\n') != std::string_view::npos)
    return std::nullopt;
  const std::string_view inside = pattern.substr(open + 1, pattern.size() - open - 2);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto number = [](std::string_view s) {
    long long n = 0;
    for (char c : s) n = std::min(k_huge_index, n * 10 + (c - '0'));
    return n;
  };
  Subscript sub;
  sub.name = pattern.substr(0, open);
  if (digits(inside)) {
    sub.start = number(inside);
    return sub;
  }
  if (inside.size() > 1 && inside.front() == '-' && digits(inside.substr(1))) {
    sub.start = -number(inside.substr(1));
    return sub;
  }
  const std::size_t sep = inside.find_first_of(":-");
  if (sep == std::string_view::npos || !digits(inside.substr(0, sep))) return std::nullopt;
  const std::string_view end = inside.substr(sep + 1);
  if (!end.empty() && !digits(end)) return std::nullopt;
  sub.start = number(inside.substr(0, sep));
  sub.end = end.empty() ? -1 : number(end);
  return sub;
}

// Ansible's _apply_subscript: an end of 0 counts as none (a single index).
// A single index past either end of hosts there are sets `beyond`: Ansible
// then refuses the whole selection ("No hosts matched the subscripted
// pattern"); from no hosts it picks nothing, and goes on.
std::vector<Id> apply_subscript(const std::vector<Id>& hosts, const Subscript& sub, bool& beyond) {
  const long long size = static_cast<long long>(hosts.size());
  if (size == 0) return {};
  if (sub.end && *sub.end != 0) {
    const long long end = *sub.end == -1 ? size - 1 : *sub.end;
    std::vector<Id> out;
    for (long long i = std::max(0LL, sub.start); i <= end && i < size; ++i) out.push_back(hosts[i]);
    return out;
  }
  const long long at = sub.start < 0 ? size + sub.start : sub.start;
  if (at < 0 || at >= size) {
    beyond = true;
    return {};
  }
  return {hosts[at]};
}

// ---- Matching names ----

// `text` as code points, as Python holds the name: a lone surrogate of a
// JSON escape (kept in WTF-8) as that surrogate, any other byte that is not
// UTF-8 as its surrogate escape.
void append_code_points(std::u32string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (const std::optional<char32_t> c = decode_utf8(text, i)) {
      out.push_back(*c);
    } else if (const std::optional<char32_t> surrogate = wtf8_surrogate(text, start)) {
      out.push_back(*surrogate);
      i = start + 3;
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(text[start]));
      i = start + 1;
    }
  }
}

// One "[...]" of fnmatch at `pattern[at]` ('['): where the class ends (one
// past its ']'). nullopt when no ']' closes it, so the '[' is an ordinary
// character, as fnmatch.translate has it.
template <typename C>
std::optional<std::size_t> class_end(std::basic_string_view<C> pattern, std::size_t at) {
  std::size_t j = at + 1;
  if (j < pattern.size() && pattern[j] == C('!')) ++j;
  if (j < pattern.size() && pattern[j] == C(']')) ++j;
  while (j < pattern.size() && pattern[j] != C(']')) ++j;
  if (j >= pattern.size()) return std::nullopt;
  return j + 1;
}

template <typename C>
bool in_class(std::basic_string_view<C> members, C c) {
  bool negated = false;
  if (!members.empty() && members.front() == C('!')) {
    negated = true;
    members.remove_prefix(1);
  }
  bool found = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // "a-z" is a range unless the '-' is the last member; a reversed range is empty.
    if (i + 2 < members.size() && members[i + 1] == C('-')) {
      found = found || (members[i] <= c && c <= members[i + 2]);
      i += 2;
    } else {
      found = found || members[i] == c;
    }
  }
  return found != negated;
}

// fnmatch over the whole name, case-sensitive, as re.match(fnmatch.translate()):
// over code points, or bytes where pattern and name are ASCII.
template <typename C>
bool glob_match(std::basic_string_view<C> pattern, std::basic_string_view<C> name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p, star_n;  // where to resume after the last '*'
  while (n < name.size()) {
    bool step = false;
    if (p < pattern.size()) {
      const C c = pattern[p];
      if (c == C('*')) {
        while (p < pattern.size() && pattern[p] == C('*')) ++p;
        star_p = p;
        star_n = n;
        continue;
      }
      if (c == C('?')) {
        step = true;
        ++p;
      } else if (c == C('[')) {
        if (const std::optional<std::size_t> end = class_end(pattern, p)) {
          if (in_class(pattern.substr(p + 1, *end - p - 2), name[n])) {
            step = true;
            p = *end;
          }
        } else if (name[n] == C('[')) {
          step = true;
          ++p;
        }
      } else if (c == name[n]) {
        step = true;
        ++p;
      }
    }
    if (step) {
      ++n;
    } else if (star_p) {
      p = *star_p;
      n = ++*star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == C('*')) ++p;
  return p == pattern.size();
}

bool is_localhost_name(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

bool is_glob(std::string_view expr) { return expr.find_first_of("*?[") != std::string_view::npos; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A glob as bytes and as code points.
struct Glob {
  std::string_view bytes;
  bool ascii = false;
  std::u32string points;

  explicit Glob(std::string_view text) : bytes(text), ascii(is_ascii(text)) { append_code_points(points, text); }
};

// Group.get_hosts(): the group's own hosts, then those of the groups below
// in the order _walk_relationship lists them, each host once. That walk
// takes each level below the children from a set: the order is fixed only
// where at most one group of a level adds groups to the next; else nullopt.
std::optional<std::vector<Id>> hosts_in_ansible_order(const Inventory& inventory, Id group) {
  std::vector<Id> ordered{group};
  const std::vector<Id>& children = inventory.children(group);
  ordered.insert(ordered.end(), children.begin(), children.end());
  std::vector<char> seen(inventory.group_count(), 0), queued(inventory.group_count(), 0);
  std::vector<Id> level{group};
  for (Id c : children)
    if (c != group) level.push_back(c);
  while (!level.empty()) {
    for (Id g : level) seen[g] = 1;
    std::vector<Id> next;
    int adding = 0;  // groups of this level that add one
    for (Id g : level) {
      bool adds = false;
      for (Id c : inventory.children(g))
        if (!seen[c]) {
          adds = true;
          ordered.push_back(c);
          if (!queued[c]) {
            queued[c] = 1;
            next.push_back(c);
          }
        }
      adding += adds;
    }
    if (adding > 1) return std::nullopt;
    level = std::move(next);
  }
  std::vector<Id> hosts;
  std::vector<char> host_seen(inventory.host_count(), 0);
  for (Id g : ordered)
    for (Id h : inventory.own_hosts(g))
      if (!host_seen[h]) {
        host_seen[h] = 1;
        hosts.push_back(h);
      }
  return hosts;
}

// The names of one inventory for _enumerate_matches, each read once, on the
// first glob: whether it is ASCII (then matched byte by byte), and, the
// first time a glob or a name is not ASCII, every name as code points.
// The implicit localhost, which Ansible makes for a localhost name that
// matches nothing, is the id after the last host's.
class Matcher {
 public:
  explicit Matcher(const Inventory& inventory) : m_inventory(inventory) {}

  Id implicit_localhost() const { return static_cast<Id>(m_inventory.host_count()); }

  // The groups `expr` matches, in the inventory's order.
  std::vector<Id> groups(std::string_view expr) const {
    if (!is_glob(expr)) {
      const std::optional<Id> g = m_inventory.group_id(expr);
      return g ? std::vector<Id>{*g} : std::vector<Id>{};
    }
    const Glob glob(expr);
    std::vector<Id> out;
    for (Id g = 0; g < m_inventory.group_count(); ++g)
      if (matches(glob, m_inventory.group_name(g), g)) out.push_back(g);
    return out;
  }

  // Ansible's list for `expr`, repeats included: the hosts of each group it
  // matches, then, when no group matched or it holds ".", "?", "*" or "[",
  // the hosts it matches; else a localhost name's host. `groups` as groups()
  // gives them. `ordered`: in Ansible's order, nullopt where that changes
  // from run to run.
  std::optional<std::vector<Id>> hosts(std::string_view expr, const std::vector<Id>& groups, bool ordered) const {
    std::vector<Id> out;
    for (Id g : groups) {
      const std::optional<std::vector<Id>> under =
          ordered ? hosts_in_ansible_order(m_inventory, g) : m_inventory.hosts_under(g);
      if (!under) return std::nullopt;
      out.insert(out.end(), under->begin(), under->end());
    }
    if (groups.empty() || expr.find_first_of(".?*[") != std::string_view::npos) {
      if (!is_glob(expr)) {
        if (const std::optional<Id> h = m_inventory.host_id(expr)) out.push_back(*h);
      } else {
        const Glob glob(expr);
        const std::size_t groups_before = m_inventory.group_count();
        for (Id h = 0; h < m_inventory.host_count(); ++h)
          if (matches(glob, m_inventory.host_name(h), static_cast<Id>(groups_before + h))) out.push_back(h);
      }
    }
    if (out.empty() && is_localhost_name(expr)) out.push_back(localhost());
    return out;
  }

  // Ansible's list for a regex: the hosts of each group it matches, then the
  // hosts it matches; nullopt where PCRE2 gave up on a name.
  std::optional<std::vector<Id>> hosts(const PythonRegex& regex) const {
    std::vector<Id> out;
    for (Id g = 0; g < m_inventory.group_count(); ++g) {
      const std::optional<bool> matched = regex.match(m_inventory.group_name(g));
      if (!matched) return std::nullopt;
      if (!*matched) continue;
      const std::vector<Id> under = m_inventory.hosts_under(g);
      out.insert(out.end(), under.begin(), under.end());
    }
    for (Id h = 0; h < m_inventory.host_count(); ++h) {
      const std::optional<bool> matched = regex.match(m_inventory.host_name(h));
      if (!matched) return std::nullopt;
      if (*matched) out.push_back(h);
    }
    return out;
  }

 private:
  // The inventory's first host of a localhost name stands for them all; else the implicit one.
  Id localhost() const {
    Id first = implicit_localhost();
    for (std::string_view name : {"localhost", "127.0.0.1", "::1"})
      if (const std::optional<Id> h = m_inventory.host_id(name)) first = std::min(first, *h);
    return first;
  }

  // `name` is the name of `slot`: groups first, then hosts.
  bool matches(const Glob& glob, std::string_view name, Id slot) const {
    if (m_ascii.empty()) {
      m_ascii.reserve(m_inventory.group_count() + m_inventory.host_count());
      for (Id g = 0; g < m_inventory.group_count(); ++g) m_ascii.push_back(is_ascii(m_inventory.group_name(g)));
      for (Id h = 0; h < m_inventory.host_count(); ++h) m_ascii.push_back(is_ascii(m_inventory.host_name(h)));
    }
    if (glob.ascii && m_ascii[slot]) return glob_match(glob.bytes, name);
    if (m_starts.empty()) {
      auto add = [&](std::string_view text) {
        m_starts.push_back(static_cast<std::uint32_t>(m_points.size()));
        append_code_points(m_points, text);
      };
      for (Id g = 0; g < m_inventory.group_count(); ++g) add(m_inventory.group_name(g));
      for (Id h = 0; h < m_inventory.host_count(); ++h) add(m_inventory.host_name(h));
      m_starts.push_back(static_cast<std::uint32_t>(m_points.size()));
    }
    const std::u32string_view points =
        std::u32string_view(m_points).substr(m_starts[slot], m_starts[slot + 1] - m_starts[slot]);
    return glob_match(std::u32string_view(glob.points), points);
  }

  const Inventory& m_inventory;
  mutable std::vector<char> m_ascii;  // per slot
  // Every slot's name as code points, end to end; a name runs from its start to the next.
  mutable std::u32string m_points;
  mutable std::vector<std::uint32_t> m_starts;
};

// ---- The selection ----

// The hosts selected so far, in order, each once.
class Selection {
 public:
  explicit Selection(std::size_t ids) : m_in(ids, 0), m_mark(ids, 0) {}

  void add(const std::vector<Id>& hosts) {
    for (Id h : hosts)
      if (!m_in[h]) {
        m_in[h] = 1;
        m_order.push_back(h);
      }
  }
  void keep_only(const std::vector<Id>& hosts) { filter(hosts, true); }
  void remove(const std::vector<Id>& hosts) { filter(hosts, false); }
  void apply(Kind kind, const std::vector<Id>& hosts) {
    if (kind == Kind::add)
      add(hosts);
    else if (kind == Kind::keep_only)
      keep_only(hosts);
    else
      remove(hosts);
  }
  void clear() {
    for (Id h : m_order) m_in[h] = 0;
    m_order.clear();
  }
  const std::vector<Id>& hosts() const { return m_order; }

 private:
  void filter(const std::vector<Id>& hosts, bool keep_these) {
    for (Id h : hosts) m_mark[h] = 1;
    std::vector<Id> kept;
    for (Id h : m_order) {
      if ((m_mark[h] != 0) == keep_these) kept.push_back(h);
      else m_in[h] = 0;
    }
    for (Id h : hosts) m_mark[h] = 0;
    m_order = std::move(kept);
  }

  std::vector<char> m_in;    // in m_order
  std::vector<char> m_mark;  // in the list filtered by
  std::vector<Id> m_order;
};

// ---- One pattern ----

// What one pattern does to the selection, or why the check cannot follow it.
struct Picked {
  Kind kind = Kind::add;
  std::vector<Id> hosts;
  std::optional<std::string> not_checked;
};

Picked pick(const Inventory& inventory, const Matcher& matcher, const Pattern& pattern, bool& beyond) {
  const std::string_view p = pattern.text;
  // A host's name adds that host, whatever its first character.
  if (const std::optional<Id> host = inventory.host_id(p)) return {Kind::add, {*host}, {}};
  const Kind kind = kind_of(p);
  const std::string_view expr = kind == Kind::add ? p : p.substr(1);
  if (expr.empty()) return {kind, {}, pattern.shown() + " names no pattern"};
  if (expr.front() == '~') {
    std::string why;
    const std::unique_ptr<PythonRegex> regex = PythonRegex::compile(expr.substr(1), why);
    if (!regex) return {kind, {}, pattern.shown() + " is a regular expression the check cannot follow: " + why};
    std::optional<std::vector<Id>> hosts = matcher.hosts(*regex);
    if (!hosts) return {kind, {}, pattern.shown() + " is a regular expression that backtracks past PCRE2's limit"};
    return {kind, std::move(*hosts), {}};
  }
  const std::optional<Subscript> sub = subscript_of(expr);
  const std::string_view name = sub ? sub->name : expr;
  const std::vector<Id> groups = matcher.groups(name);
  if (!sub) return {kind, *matcher.hosts(name, groups, false), {}};
  // A subscript picks by place: it needs Ansible's order of the hosts.
  const std::optional<std::vector<Id>> hosts = matcher.hosts(name, groups, true);
  if (!hosts)
    return {kind, {}, pattern.shown() + " picks by place, and Ansible's order of these hosts changes from run to run"};
  return {kind, apply_subscript(*hosts, *sub, beyond), {}};
}

}  // namespace

LimitMatch match_limit(const InventoryListing& listing, std::string_view limit,
                       const std::filesystem::path& working_dir) {
  LimitMatch r;
  r.hosts = listing.hosts.size();
  if (!listing.inventory) {
    r.not_checked = "the inventory could not be read";
    return r;
  }
  const Inventory& inventory = *listing.inventory;
  std::vector<Pattern> patterns;
  if (const std::optional<Stop> stop = patterns_of(limit, working_dir, patterns)) {
    (stop->refused ? r.refused : r.not_checked) = stop->why;
    return r;
  }
  const Matcher matcher(inventory);
  Selection selection(inventory.host_count() + 1);  // and the implicit localhost
  bool beyond = false;  // a subscript past its hosts: Ansible selects nothing at all
  std::vector<Picked> picks;
  for (const Pattern& pattern : patterns) {
    picks.push_back(pick(inventory, matcher, pattern, beyond));
    if (picks.back().not_checked) {
      r.not_checked = *picks.back().not_checked;
      return r;
    }
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (picks[i].hosts.empty() && patterns[i].text != "all") {
      if (patterns[i].file.empty()) r.patterns_unmatched.push_back(patterns[i].text);
      else ++r.file_patterns_unmatched;
    }
    selection.apply(picks[i].kind, picks[i].hosts);
  }
  if (beyond) selection.clear();
  selection.keep_only(inventory.host_ids_of_all());  // what a play for `all` targets: never the implicit localhost
  for (Id h : selection.hosts()) r.selected.emplace_back(inventory.host_name(h));
  r.matched = r.selected.size();
  r.checked = true;
  return r;
}

bool limit_holds_no_pattern(std::string_view limit) { return split_limit(limit).empty(); }

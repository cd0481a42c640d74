// Ansible's host selection for a --limit (InventoryManager: split_host_pattern,
// order_patterns, _evaluate_patterns, _enumerate_matches, _match_list).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.hpp"
#include "model.hpp"
#include "python_text.hpp"
#include "utf8.hpp"

namespace {

// `text` as code points; a byte that is not UTF-8 as Python's surrogate escape.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (const std::optional<char32_t> c = decode_utf8(text, i)) {
      out.push_back(*c);
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(text[start]));
      i = start + 1;
    }
  }
  return out;
}

// One "[...]" of fnmatch at `pattern[at]` ('['): whether `c` is in it, and
// where the class ends (one past its ']'). nullopt when no ']' closes it, so
// the '[' is an ordinary character, as fnmatch.translate has it.
std::optional<std::size_t> class_end(std::u32string_view pattern, std::size_t at) {
  std::size_t j = at + 1;
  if (j < pattern.size() && pattern[j] == U'!') ++j;
  if (j < pattern.size() && pattern[j] == U']') ++j;
  while (j < pattern.size() && pattern[j] != U']') ++j;
  if (j >= pattern.size()) return std::nullopt;
  return j + 1;
}

bool in_class(std::u32string_view members, char32_t c) {
  bool negated = false;
  if (!members.empty() && members.front() == U'!') {
    negated = true;
    members.remove_prefix(1);
  }
  bool found = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // "a-z" is a range unless the '-' is the last member; a reversed range is empty.
    if (i + 2 < members.size() && members[i + 1] == U'-') {
      found = found || (members[i] <= c && c <= members[i + 2]);
      i += 2;
    } else {
      found = found || members[i] == c;
    }
  }
  return found != negated;
}

// fnmatch over the whole name, case-sensitive, as re.match(fnmatch.translate()).
bool glob_match(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p, star_n;  // where to resume after the last '*'
  while (n < name.size()) {
    bool step = false;
    if (p < pattern.size()) {
      const char32_t c = pattern[p];
      if (c == U'*') {
        while (p < pattern.size() && pattern[p] == U'*') ++p;
        star_p = p;
        star_n = n;
        continue;
      }
      if (c == U'?') {
        step = true;
        ++p;
      } else if (c == U'[') {
        if (const std::optional<std::size_t> end = class_end(pattern, p)) {
          if (in_class(pattern.substr(p + 1, *end - p - 2), name[n])) {
            step = true;
            p = *end;
          }
        } else if (name[n] == U'[') {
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
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// "NAME[3]", "NAME[-1]", "NAME[1:4]", "NAME[2:]" or "NAME[1-4]", as
// Ansible's PATTERN_WITH_SUBSCRIPT matches them: the name, the start, and
// the end (nullopt for a single index; -1 for an open end).
struct Subscript {
  std::string_view name;
  long long start = 0;
  std::optional<long long> end;
};

std::optional<Subscript> subscript_of(std::string_view pattern) {
  if (pattern.size() < 4 || pattern.back() != ']') return std::nullopt;
  const std::size_t open = pattern.rfind('[');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view inside = pattern.substr(open + 1, pattern.size() - open - 2);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() < 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto number = [](std::string_view s) { return std::stoll(std::string(s)); };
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
// pattern"); from a group without hosts it picks nothing, and goes on.
std::vector<Inventory::Id> apply_subscript(const std::vector<Inventory::Id>& hosts, const Subscript& sub,
                                           bool& beyond) {
  const long long size = static_cast<long long>(hosts.size());
  if (size == 0) return {};  // nothing to pick from: no error, no host
  if (sub.end && *sub.end != 0) {
    const long long end = *sub.end == -1 ? size - 1 : *sub.end;
    std::vector<Inventory::Id> out;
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

bool is_implicit_localhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

LimitMatch match_limit(const InventoryListing& listing, std::string_view limit) {
  LimitMatch r;
  r.hosts = listing.hosts.size();
  auto not_checked = [&](std::string why) {
    r.checked = false;
    r.not_checked = std::move(why);
    return r;
  };
  if (!listing.inventory) return not_checked("the inventory could not be read");
  const Inventory& inventory = *listing.inventory;

  std::vector<std::string_view> patterns;
  if (limit.find(',') == std::string_view::npos && limit.find(':') != std::string_view::npos)
    return not_checked("a limit separated by ':' is read by Ansible in ways this check does not follow");
  for (const std::string_view piece : split_at(limit, ',')) {
    const std::string_view pattern = strip_unicode(piece);  // str.strip()
    if (!pattern.empty()) patterns.push_back(pattern);
  }
  std::vector<std::string_view> regular, intersect, exclude;
  for (std::string_view p : patterns) {
    const std::string_view expr = p.front() == '&' || p.front() == '!' ? p.substr(1) : p;
    if (p.front() == '@') return not_checked("'" + std::string(p) + "' reads the limit from a file");
    if (expr.empty()) return not_checked("'" + std::string(p) + "' names no pattern");
    if (expr.front() == '~') return not_checked("'" + std::string(p) + "' is a regular expression");
    // A subscript needs the order of the hosts it picks from, which is
    // Ansible's own only for one group without child groups, named as it is.
    if (!inventory.host_id(p))
      if (const std::optional<Subscript> sub = subscript_of(expr)) {
        const std::optional<Inventory::Id> group = inventory.group_id(sub->name);
        if (!group || inventory.has_children(*group) || sub->name.find_first_of(".?*[") != std::string_view::npos)
          return not_checked("'" + std::string(p) + "' picks hosts by their place in a group whose order is "
                             "Ansible's walk");
      }
    (p.front() == '!' ? exclude : p.front() == '&' ? intersect : regular).push_back(p);
  }
  if (regular.empty()) regular.push_back("all");

  bool beyond = false;  // a subscript past its group's hosts: Ansible selects nothing at all
  std::vector<char> selected(inventory.host_count(), 0);
  std::vector<Inventory::Id> order;  // selected hosts, for the intersections and exclusions
  auto matches_of = [&](std::string_view expr) {
    std::vector<Inventory::Id> found;
    std::vector<char> seen(inventory.host_count(), 0);
    auto add = [&](Inventory::Id h) {
      if (!seen[h]) {
        seen[h] = 1;
        found.push_back(h);
      }
    };
    const std::u32string glob = code_points(expr);
    bool any_group = false;
    for (Inventory::Id g = 0; g < inventory.group_count(); ++g)
      if (glob_match(glob, code_points(inventory.group_name(g)))) {
        any_group = true;
        for (Inventory::Id h : inventory.hosts_under(g)) add(h);
      }
    if (!any_group || expr.find_first_of(".?*[") != std::string_view::npos)
      for (Inventory::Id h = 0; h < inventory.host_count(); ++h)
        if (glob_match(glob, code_points(inventory.host_name(h)))) add(h);
    return found;
  };
  auto evaluate = [&](std::string_view p, char kind) -> std::optional<LimitMatch> {
    std::vector<Inventory::Id> that;
    if (const std::optional<Inventory::Id> host = inventory.host_id(p)) {
      that.push_back(*host);  // a pattern that is a host's name is that host
    } else {
      const std::string_view expr = kind == 0 ? p : p.substr(1);
      if (const std::optional<Subscript> sub = subscript_of(expr))
        that = apply_subscript(inventory.own_hosts(*inventory.group_id(sub->name)), *sub, beyond);
      else
        that = matches_of(expr);
      if (that.empty() && is_implicit_localhost(expr))
        return not_checked("'" + std::string(p) + "' may name the implicit localhost, which plays can target");
    }
    if (that.empty() && p != "all") r.patterns_unmatched.emplace_back(p);
    if (kind == 0) {
      for (Inventory::Id h : that)
        if (!selected[h]) {
          selected[h] = 1;
          order.push_back(h);
        }
      return std::nullopt;
    }
    std::vector<char> in_that(inventory.host_count(), 0);
    for (Inventory::Id h : that) in_that[h] = 1;
    std::vector<Inventory::Id> kept;
    for (Inventory::Id h : order) {
      const bool keep = kind == '&' ? in_that[h] != 0 : in_that[h] == 0;
      if (keep) kept.push_back(h);
      else selected[h] = 0;
    }
    order = std::move(kept);
    return std::nullopt;
  };
  for (std::string_view p : regular)
    if (std::optional<LimitMatch> stop = evaluate(p, 0)) return *stop;
  for (std::string_view p : intersect)
    if (std::optional<LimitMatch> stop = evaluate(p, '&')) return *stop;
  for (std::string_view p : exclude)
    if (std::optional<LimitMatch> stop = evaluate(p, '!')) return *stop;
  r.checked = true;
  if (beyond) order.clear();
  r.matched = order.size();
  for (Inventory::Id h : order) r.selected.emplace_back(inventory.host_name(h));
  return r;
}

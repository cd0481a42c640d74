#include "host_pattern.hpp"

#include "read_error.hpp"
#include "python_text.hpp"

#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>

namespace {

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

}  // namespace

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

namespace {

std::string zero_fill(long long value, std::size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  const std::size_t body = width > (value < 0 ? 1u : 0u) ? width - (value < 0 ? 1 : 0) : 0;
  if (digits.size() < body) digits.insert(0, body - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

constexpr std::string_view k_ascii_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Python's len() of UTF-8 text.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// One [begin:end(:step)] of a pattern: the text before it and its values.
struct Range {
  std::string_view head;
  bool alpha = false;
  long long first = 0;
  long long step = 1;
  std::size_t count = 0;
  std::size_t width = 0;  // zero padding, 0 for none

  std::string value(std::size_t i) const {
    const long long v = first + static_cast<long long>(i) * step;
    if (alpha) return std::string(1, k_ascii_letters[static_cast<std::size_t>(v)]);
    return width ? zero_fill(v, width) : std::to_string(v);
  }
};

// Reads the range at the start of `line` (after `head`) the way Ansible's
// expand_hostname_range does for one level.
Range parse_range(std::string_view head, std::string_view range) {
  std::vector<std::string_view> bounds;
  for (std::size_t from = 0;;) {
    const std::size_t colon = range.find(':', from);
    bounds.push_back(range.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (bounds.size() != 2 && bounds.size() != 3) throw ReadError("host range must be begin:end or begin:end:step");
  const std::string_view begin = bounds[0].empty() ? std::string_view("0") : bounds[0];
  const std::string_view end = bounds[1];
  const std::string_view step_text = bounds.size() == 3 ? bounds[2] : std::string_view("1");
  if (end.empty()) throw ReadError("host range must specify end value");
  Range r;
  r.head = head;
  if (begin.size() > 1 && begin[0] == '0') {
    if (code_points(begin) != code_points(end))
      throw ReadError("host range must specify equal-length begin and end formats");
    r.width = code_points(begin);
  }
  const std::optional<long long> step = python_int(step_text);
  const std::size_t alpha_begin = k_ascii_letters.find(begin);
  const std::size_t alpha_end = k_ascii_letters.find(end);
  if (alpha_begin != std::string_view::npos && alpha_end != std::string_view::npos) {
    if (alpha_begin > alpha_end) throw ReadError("host range must have begin <= end");
    if (step && *step != 0) {
      r.alpha = true;
      r.first = static_cast<long long>(alpha_begin);
      r.step = *step;
      if (*step > 0) r.count = (alpha_end - alpha_begin) / static_cast<std::size_t>(*step) + 1;
      return r;
    }
  }
  const std::optional<long long> first = python_int(begin);
  const std::optional<long long> last = python_int(end);
  if (!first || !last || !step) throw ReadError("host range bounds are not numbers");
  if (*step == 0) throw ReadError("host range step must not be zero");
  if (*last == std::numeric_limits<long long>::max()) throw ReadError("host range is too large");
  const long long stop = *last + 1;
  r.first = *first;
  r.step = *step;
  using U = unsigned long long;
  if (*step > 0 && stop > *first) r.count = static_cast<std::size_t>((static_cast<U>(stop) - static_cast<U>(*first) - 1) / static_cast<U>(*step) + 1);
  if (*step < 0 && stop < *first) r.count = static_cast<std::size_t>((static_cast<U>(*first) - static_cast<U>(stop) - 1) / (0 - static_cast<U>(*step)) + 1);
  return r;
}

}  // namespace

void ExpansionBudget::charge(std::size_t names, std::size_t bytes) {
  if (names > m_names_left || bytes > m_bytes_left)
    throw TooLarge("its host patterns expand past " + std::to_string(k_max_inventory_names) + " names or " +
                   std::to_string(k_max_inventory_bytes >> 20) + " MiB");
  m_names_left -= names;
  m_bytes_left -= bytes;
}

std::vector<std::string> expand_host_pattern(std::string_view pattern, ExpansionBudget& budget) {
  const std::string_view name = drop_port(pattern);
  std::vector<std::string> out;
  if (name.find('[') == std::string_view::npos) {
    budget.charge(1, name.size());
    out.emplace_back(name);
    return out;
  }
  if (name.find('|') != std::string_view::npos) throw ReadError("host pattern contains '|'");
  // Every range is read before any name is made: Ansible reads a range only
  // once the ones before it gave a value, so an empty one ends the reading.
  std::vector<Range> ranges;
  std::string_view rest = name;
  while (rest.find('[') != std::string_view::npos) {
    const std::size_t open = rest.find('[');
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close < open) throw ReadError("host range is not closed");
    ranges.push_back(parse_range(rest.substr(0, open), rest.substr(open + 1, close - open - 1)));
    rest = rest.substr(close + 1);
    if (ranges.back().count == 0) return out;
  }
  const std::string_view tail = rest;
  // Count the names and their bytes before making any.
  std::size_t count = 1;
  for (const Range& r : ranges) {
    if (r.count > k_max_range_hosts || count > k_max_range_hosts / r.count)
      throw ReadError("host range expands to too many hosts");
    count *= r.count;
  }
  std::size_t fixed = tail.size();
  for (const Range& r : ranges) fixed += r.head.size();
  constexpr std::size_t k_huge = std::numeric_limits<std::size_t>::max();
  auto times = [](std::size_t a, std::size_t b) { return b != 0 && a > k_huge / b ? k_huge : a * b; };
  auto plus = [](std::size_t a, std::size_t b) { return a > k_huge - b ? k_huge : a + b; };
  std::size_t bytes = times(fixed, count);
  for (const Range& r : ranges) {
    std::size_t widths = 0;
    for (std::size_t i = 0; i < r.count; ++i) widths += r.value(i).size();
    bytes = plus(bytes, times(widths, count / r.count));
  }
  budget.charge(count, bytes);
  // The first range varies slowest, as Ansible's recursion gives them.
  out.reserve(count);
  std::vector<std::size_t> index(ranges.size(), 0);
  std::string current;
  while (true) {
    current.clear();
    for (std::size_t k = 0; k < ranges.size(); ++k) current.append(ranges[k].head).append(ranges[k].value(index[k]));
    current.append(tail);
    out.push_back(current);
    std::size_t k = ranges.size();
    while (k > 0 && ++index[k - 1] == ranges[k - 1].count) index[--k] = 0;
    if (k == 0) break;
  }
  return out;
}

std::vector<std::string> expand_host_pattern(std::string_view pattern) {
  ExpansionBudget budget;
  return expand_host_pattern(pattern, budget);
}

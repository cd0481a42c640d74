#include "host_pattern.hpp"

#include "read_error.hpp"
#include "python_text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

namespace {

// What the bounds of a range may be: digits, also hex digits, or also one
// letter each (a hostname label's `[a:f]`). A step is always decimal.
enum class Bounds { decimal, hex, letters };

// One `[a:b]` / `[a:b:step]` range at `i`; on a match `i` moves past it.
bool match_range(std::string_view s, std::size_t& i, Bounds bounds) {
  if (i >= s.size() || s[i] != '[') return false;
  std::size_t j = i + 1;
  auto run = [&](bool hex) {
    const std::size_t from = j;
    while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) ++j;
    return j > from;
  };
  const bool hex = bounds == Bounds::hex;
  if (bounds == Bounds::letters && j + 2 < s.size() && is_alpha(s[j]) && s[j + 1] == ':' && is_alpha(s[j + 2])) {
    j += 3;
  } else {
    if (!run(hex) || j >= s.size() || s[j] != ':') return false;
    ++j;
    if (!run(hex)) return false;
  }
  if (j < s.size() && s[j] == ':') {
    ++j;
    if (!run(false)) return false;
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
        if (!match_range(label, i, Bounds::letters)) return false;
        last = ']';
      } else if (const std::size_t n = word_at(label, i); n != 0) {
        last = label[i];
        i += n;
      } else if (!first && label[i] == '-') {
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

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    if (i < s.size() && s[i] == '[') {
      if (!match_range(s, i, Bounds::decimal)) return false;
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

// Where one IPv6 component (1-4 hex digits or a hex range) followed by `sep`
// ends, or npos. A shorter run of digits is never followed by `sep`, so there
// is one way at most.
std::size_t component_then(std::string_view s, std::size_t i, char sep) {
  std::size_t j = i;
  if (i < s.size() && s[i] == '[') {
    if (!match_range(s, j, Bounds::hex)) return std::string_view::npos;
  } else {
    while (j < s.size() && is_hex(s[j])) ++j;
    if (j == i || j - i > 4) return std::string_view::npos;
  }
  return j < s.size() && s[j] == sep ? j + 1 : std::string_view::npos;
}

// Whether an IPv6 component starts at `i`.
bool component_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  return i < s.size() && (is_hex(s[i]) || (s[i] == '[' && match_range(s, j, Bounds::hex)));
}

// Where `(?:{component}\.){3}` after `i` ends, or npos.
std::size_t three_dotted(std::string_view s, std::size_t i) {
  for (int k = 0; k < 3 && i != std::string_view::npos; ++k) i = component_then(s, i, '.');
  return i;
}

// Ansible's IPv6 regex is a list of alternatives with `^` before the first
// and `$` after the last only, and is run with re.match(): every alternative
// but the last needs only to match a prefix of the text, and all of them but
// two are then decided by their first "x:" groups and a "::" after them.
bool is_ipv6(std::string_view s) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t after[8] = {0};  // after[k]: the end of k leading "x:" groups
  int groups = 0;
  while (groups < 7) {
    const std::size_t next = component_then(s, after[groups], ':');
    if (next == npos) break;
    after[++groups] = next;
  }
  if (groups == 7 && component_at(s, after[7])) return true;  // 1:2:3:4:5:6:7:8
  // a::, a::b and the like, ::, ::b, ::ffff:1.2.3.4
  if (s.substr(0, 2) == "::") return true;
  for (int k = 1; k <= groups && k <= 6; ++k)
    if (after[k] < s.size() && s[after[k]] == ':') return true;
  // 0:0:0:0:0:0:1.2.3.4, a prefix again
  if (s.substr(0, 12) == "0:0:0:0:0:0:") {
    const std::size_t tail = three_dotted(s, 12);
    if (tail != npos && component_at(s, tail)) return true;
  }
  // 0:0:0:0:0:ffff:1.2.3.4, the whole text
  if (s.size() > 15 && s.substr(0, 10) == "0:0:0:0:0:" &&
      std::all_of(s.begin() + 10, s.begin() + 14, [](char c) { return c == 'f' || c == 'F'; }) && s[14] == ':') {
    std::size_t i = three_dotted(s, 15);
    if (i == npos) return false;
    if (i < s.size() && s[i] == '[') return match_range(s, i, Bounds::hex) && i == s.size();
    const std::size_t from = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    return i == s.size() && i > from && i - from <= 4;
  }
  return false;
}

}  // namespace

namespace {

struct PortSplit {
  std::string_view address;
  bool had_port = false;
};

// parse_address's two port patterns, one after the other: "[address]:port",
// then "address:port" where address may hold complete "[...]" parts.
PortSplit split_port(std::string_view pattern) {
  PortSplit split{pattern, false};
  std::string_view& address = split.address;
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
      split.had_port = true;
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
      split.had_port = true;
    }
  }
  return split;
}

bool is_host_address(std::string_view address) {
  return is_ipv4(address) || is_ipv6(address) || is_hostname(address);
}

}  // namespace

std::string_view drop_port(std::string_view pattern) {
  const PortSplit split = split_port(pattern);
  if (!split.had_port) return pattern;
  return is_host_address(split.address) ? split.address : pattern;
}

bool is_address(std::string_view text) {
  // Each of parse_address's patterns ends in `$`, which also matches before a last "\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return is_host_address(split_port(text).address);
}

namespace {

// Python's str.zfill(): zeros after the sign up to `width` characters.
std::string zero_fill(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(text[0] == '-' ? 1 : 0, width - text.size(), '0');
  return text;
}

// Integers past 64 bits, as int() reads them: a sign and a decimal magnitude
// without leading zeros. Only what a range needs: sums and small multiples.
struct BigInt {
  bool negative = false;
  std::string digits = "0";

  std::string text() const { return negative ? "-" + digits : digits; }
};

int compare_magnitudes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    const int sum = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string subtract_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0;
    out.push_back(static_cast<char>('0' + (d < 0 ? d + 10 : d)));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

std::string multiply_magnitude(const std::string& a, std::size_t m) {
  if (m == 0 || a == "0") return "0";
  std::string out;
  unsigned long long carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    carry += static_cast<unsigned long long>(a[i] - '0') * m;
    out.push_back(static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  for (; carry; carry /= 10) out.push_back(static_cast<char>('0' + carry % 10));
  std::reverse(out.begin(), out.end());
  return out;
}

BigInt add(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.negative == b.negative) {
    r.digits = add_magnitudes(a.digits, b.digits);
    r.negative = a.negative;
  } else if (compare_magnitudes(a.digits, b.digits) >= 0) {
    r.digits = subtract_magnitudes(a.digits, b.digits);
    r.negative = a.negative;
  } else {
    r.digits = subtract_magnitudes(b.digits, a.digits);
    r.negative = b.negative;
  }
  if (r.digits == "0") r.negative = false;
  return r;
}

BigInt negated(BigInt a) {
  if (a.digits != "0") a.negative = !a.negative;
  return a;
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
  bool big = false;  // a bound or the step is past 64 bits: first and step below hold them
  BigInt big_first;
  BigInt big_step;

  std::string value(std::size_t i) const {
    if (big) {
      BigInt offset{big_step.negative, multiply_magnitude(big_step.digits, i)};
      return zero_fill(add(big_first, offset).text(), width);
    }
    const long long v = first + static_cast<long long>(i) * step;
    if (alpha) return std::string(1, k_ascii_letters[static_cast<std::size_t>(v)]);
    return zero_fill(std::to_string(v), width);
  }
};

// How many of first, first + step, ... lie up to `last` (step > 0) or down to
// `last` + 2 (step < 0, Python's range() to last + 1); past k_max_range_hosts
// it says k_max_range_hosts + 1.
std::size_t big_range_count(const BigInt& first, const BigInt& last, const BigInt& step) {
  BigInt span = step.negative ? add(add(first, negated(last)), BigInt{true, "2"}) : add(last, negated(first));
  if (span.negative) return 0;
  if (compare_magnitudes(span.digits, multiply_magnitude(step.digits, k_max_range_hosts)) >= 0)
    return k_max_range_hosts + 1;
  std::size_t low = 0, high = k_max_range_hosts - 1;  // the last multiple of |step| within span
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (compare_magnitudes(multiply_magnitude(step.digits, mid), span.digits) <= 0)
      low = mid;
    else
      high = mid - 1;
  }
  return low + 1;
}

// Reads the range at the start of `line` (after `head`) the way Ansible's
// expand_hostname_range does for one level.
Range parse_range(std::string_view head, std::string_view range) {
  const std::vector<std::string_view> bounds = split_at(range, ':');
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
  BigInt step;
  const bool step_ok = python_int_digits(step_text, step.digits, step.negative);
  const std::size_t alpha_begin = k_ascii_letters.find(begin);
  const std::size_t alpha_end = k_ascii_letters.find(end);
  if (alpha_begin != std::string_view::npos && alpha_end != std::string_view::npos) {
    if (alpha_begin > alpha_end) throw ReadError("host range must have begin <= end");
    if (step_ok && step.digits != "0") {
      // A slice of the letters: a step past their number takes the first alone.
      r.alpha = true;
      r.first = static_cast<long long>(alpha_begin);
      r.step = step.digits.size() > 3 ? 1000 : std::stoll(step.digits);
      if (!step.negative) r.count = (alpha_end - alpha_begin) / static_cast<std::size_t>(r.step) + 1;
      return r;
    }
  }
  BigInt big_first;
  BigInt big_last;
  if (!python_int_digits(begin, big_first.digits, big_first.negative) ||
      !python_int_digits(end, big_last.digits, big_last.negative) || !step_ok)
    throw ReadError("host range bounds are not numbers");
  if (step.digits == "0") throw ReadError("host range step must not be zero");
  const std::optional<long long> first = python_int(begin);
  const std::optional<long long> last = python_int(end);
  const std::optional<long long> small_step = python_int(step_text);
  if (!first || !last || !small_step || *last == std::numeric_limits<long long>::max()) {
    r.big = true;
    r.big_first = big_first;
    r.big_step = step;
    r.count = big_range_count(big_first, big_last, step);
    return r;
  }
  const long long stop = *last + 1;
  r.first = *first;
  r.step = *small_step;
  using U = unsigned long long;
  if (r.step > 0 && stop > *first) r.count = static_cast<std::size_t>((static_cast<U>(stop) - static_cast<U>(*first) - 1) / static_cast<U>(r.step) + 1);
  if (r.step < 0 && stop < *first) r.count = static_cast<std::size_t>((static_cast<U>(*first) - static_cast<U>(stop) - 1) / (0 - static_cast<U>(r.step)) + 1);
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
    // The range lies between the first '[' and the first ']', in either order.
    const std::size_t open = rest.find('[');
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) throw ReadError("host range is not closed");
    const std::size_t from = std::min(open, close);
    const std::size_t to = std::max(open, close);
    ranges.push_back(parse_range(rest.substr(0, from), rest.substr(from + 1, to - from - 1)));
    rest = rest.substr(to + 1);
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
  // Each value is formatted once. Past what any budget holds no more are
  // made: the charge below fails anyway.
  std::vector<std::vector<std::string>> values(ranges.size());
  for (std::size_t k = 0; k < ranges.size() && bytes <= k_max_inventory_bytes; ++k) {
    const Range& r = ranges[k];
    values[k].reserve(r.count);
    for (std::size_t i = 0; i < r.count && bytes <= k_max_inventory_bytes; ++i) {
      values[k].push_back(r.value(i));
      bytes = plus(bytes, times(values[k].back().size(), count / r.count));
    }
  }
  budget.charge(count, bytes);
  // The first range varies slowest, as Ansible's recursion gives them.
  out.reserve(count);
  std::vector<std::size_t> index(ranges.size(), 0);
  std::string current;
  while (true) {
    current.clear();
    for (std::size_t k = 0; k < ranges.size(); ++k) current.append(ranges[k].head).append(values[k][index[k]]);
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

namespace {

// Runs of `limit` between blanks, ':', '[' and ']', a complete "[...]" part
// counting as one run (the old ':'-separated form).
std::vector<std::string_view> runs_of(std::string_view limit) {
  std::vector<std::string_view> runs;
  std::size_t start = 0, i = 0;
  auto cut = [&](std::size_t skip) {
    if (i > start) runs.push_back(limit.substr(start, i - start));
    i += skip;
    start = i;
  };
  while (i < limit.size()) {
    const char c = limit[i];
    if (c == '[') {
      const std::size_t close = limit.find(']', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
      cut(1);
    } else if (c == ':' || c == ']') {
      cut(1);
    } else if (const std::size_t space = space_at(limit, i); space != 0) {
      cut(space);
    } else {
      ++i;
    }
  }
  cut(0);
  return runs;
}

}  // namespace

std::vector<std::string_view> split_limit(std::string_view limit) {
  std::vector<std::string_view> pieces;
  if (limit.find(',') != std::string_view::npos)
    pieces = split_at(limit, ',');
  else if (is_address(limit))
    pieces.push_back(limit);
  else
    pieces = runs_of(limit);
  std::vector<std::string_view> patterns;
  for (std::string_view piece : pieces)
    if (const std::string_view p = strip_unicode(piece); !p.empty()) patterns.push_back(p);
  return patterns;
}


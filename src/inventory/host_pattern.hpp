#pragma once
// Host patterns as Ansible's inventory readers take them:
// - an optional port is dropped: `name:22`, `[2001:db8::1]:22`;
// - ranges expand, several per name, left to right: `[1:10]`, `[1:10:2]`,
//   `[01:10]` (zero padding kept), `[a:f]` (letters run a-z, then A-Z);
// - an empty range gives no names at once, whatever else the pattern holds;
// - a bad range (a `|` beside one is bad) or a pattern that would make more
//   than a million names (counted before any is made) throws ReadError;
// - one inventory's patterns together make at most k_max_inventory_names
//   names and k_max_inventory_bytes bytes of them (repeats count); past that
//   the budget throws TooLarge before the names are made.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Past this many names one pattern is a typo, not an inventory.
constexpr std::size_t k_max_range_hosts = 1'000'000;
constexpr std::size_t k_max_inventory_names = 16'000'000;
constexpr std::size_t k_max_inventory_bytes = std::size_t{256} << 20;

// What one inventory's patterns may still make.
class ExpansionBudget {
 public:
  void charge(std::size_t names, std::size_t bytes);

 private:
  std::size_t m_names_left = k_max_inventory_names;
  std::size_t m_bytes_left = k_max_inventory_bytes;
};

// The names `pattern` stands for, in order, charged to `budget`.
std::vector<std::string> expand_host_pattern(std::string_view pattern, ExpansionBudget& budget);
// The same with a budget of its own.
std::vector<std::string> expand_host_pattern(std::string_view pattern);

// Splits "host:port" and "[host]:port" the way Ansible does; an address that
// is no valid host name once split keeps its port text.
std::string_view drop_port(std::string_view pattern);

// Whether Ansible's parse_address(text, allow_ranges=True) takes `text`: an
// IPv4 or IPv6 address or a host name, ranges allowed, with an optional port.
bool is_address(std::string_view text);

// A --limit as Ansible's split_host_pattern splits it: on ',' when it holds
// one; else whole when it is one address (is_address); else the runs
// between blanks, ':', '[' and ']', a complete "[...]" part counting in its
// run. Each piece stripped (str.strip()), empty ones dropped.
std::vector<std::string_view> split_limit(std::string_view limit);

#pragma once
// Host patterns as Ansible's inventory readers take them:
// - an optional port is dropped: `name:22`, `[2001:db8::1]:22`;
// - ranges expand, several per name, left to right: `[1:10]`, `[1:10:2]`,
//   `[01:10]` (zero padding kept), `[a:f]` (letters run a-z, then A-Z);
// - a bad range (a `|` beside one is bad) or more than a million names
//   throw ReadError.

#include <string>
#include <string_view>
#include <vector>

// The names `pattern` stands for, in order.
std::vector<std::string> expand_host_pattern(std::string_view pattern);

// Splits "host:port" and "[host]:port" the way Ansible does; an address that
// is no valid host name once split keeps its port text.
std::string_view drop_port(std::string_view pattern);

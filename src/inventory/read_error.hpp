#pragma once
// The errors of the inventory readers.
//
// The error every inventory reader throws to give up on a file: one line,
// naming what was wrong, never a variable's value. What the reader added to
// the inventory before it stays.

#include <stdexcept>
#include <string>
#include <string_view>

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A YAML file that configures an inventory plugin: a top-level `plugin` key
// with a value Python takes as true. Ansible's YAML reader refuses it too.
class PluginConfiguration : public ReadError {
 public:
  using ReadError::ReadError;
};

// A file, or the names it expands to, past what the reader takes: no hosts
// from that file at all, and no other reader tries it.
class TooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the messages quote a group, host or key name.
inline std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

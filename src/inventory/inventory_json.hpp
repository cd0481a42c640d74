#pragma once
// The JSON-first reading of an inventory file. Ansible's loader tries JSON
// before YAML (json.loads, then PyYAML): text that is JSON is read as the
// JSON it is, though libyaml would refuse it or read it otherwise, so it goes
// to the YAML reader as the same document rewritten in YAML's flow style.

#include <optional>
#include <string>
#include <string_view>

// `text` as the YAML reader should read it: the JSON document rewritten, when
// it is JSON (Python's NaN and Infinity and bytes that are not UTF-8
// included); nothing when it is not. `escaped_bytes` tells whether the
// rewrite carries bytes that are not UTF-8 as their carrier code points
// (utf8.hpp).
std::optional<std::string> json_as_yaml(std::string_view text, bool& escaped_bytes);

// Whether the file at `fd` begins, after blanks, as a JSON array or object
// does: a top-level JSON scalar is no inventory either way.
bool may_be_json(int fd);

#pragma once
// Text PyYAML (with libyaml, as Ansible loads it) refuses before parsing and
// yaml-cpp reads anyway:
// - a character outside YAML's printable set, or text that is not UTF-8;
// - a directive other than `%YAML 1.1`/`%YAML 1.2` or `%TAG`, or directives
//   not followed by a `---` line.
// Each throws ReadError ("line N: ...").

#include <string_view>

void check_yaml_text(std::string_view text);

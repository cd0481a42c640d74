#pragma once
// YAML 1.1 scalars as PyYAML types them: what a plain scalar resolves to
// (null, bool, int, float, timestamp or string, the `<<` merge and `=` value
// keys), and whether Python would find the value false.

#include <cstdint>
#include <string_view>

// What a value becomes in Python: only these distinctions matter to the reader.
enum class YamlType : std::uint8_t { none, string, boolean, integer, floating, other, mapping, merge_key, value_key };

// YAML 1.1 implicit typing of a plain scalar, as PyYAML resolves it.
YamlType resolve_plain(std::string_view s, bool& falsy);

// The int and float forms of YAML 1.1 (0b, 0x, leading-0 octal, `_`
// separators, 1:30 sexagesimal; .inf, .nan); `zero` is set when the value is 0.
bool match_int_1_1(std::string_view s, bool& zero);
bool match_float_1_1(std::string_view s, bool& zero);

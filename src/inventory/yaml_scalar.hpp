#pragma once
// YAML 1.1 scalars as PyYAML types them: what a plain scalar resolves to
// (null, bool, int, float, timestamp or string, the `<<` merge and `=` value
// keys), and whether Python would find the value false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a value becomes in Python: only these distinctions matter to the reader.
enum class YamlType : std::uint8_t {
  none, string, boolean, integer, floating, timestamp, other, mapping, merge_key, value_key
};

// YAML 1.1 implicit typing of a plain scalar, as PyYAML resolves it.
YamlType resolve_plain(std::string_view s, bool& falsy);

// The int and float forms of YAML 1.1 (0b, 0x, leading-0 octal, `_`
// separators, 1:30 sexagesimal; .inf, .nan); `zero` is set when the value is 0.
bool match_int_1_1(std::string_view s, bool& zero);
bool match_float_1_1(std::string_view s, bool& zero);

// Why PyYAML's constructor raises on `s`, a scalar of that type (an int,
// float or timestamp text that its resolver matched, or one tagged so), as
// Python's message says it; nothing when the value builds. A date that does
// not exist (February 30), a second of 60, an offset of a day, "0x_".
std::optional<std::string> construction_failure(YamlType type, std::string_view s);

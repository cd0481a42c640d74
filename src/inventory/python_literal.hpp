#pragma once
// Ansible's INI reader turns a value into a Python object with
// ast.literal_eval, keeping the text when that fails, and later calls int()
// on a group priority. This answers whether that int() succeeds:
// - int literals (`12`, `1_000`, `0x1f`, `0o17`, `0b10`, single underscores
//   between digits), floats (truncated, but not past the double range),
//   True/False, a sign on a number, parentheses (at most 200 deep, as
//   Python's parser allows), a trailing `#` comment;
// - string and bytes literals (prefixes, escapes, adjacent ones joined),
//   whose text must then be an int() text;
// - otherwise the text itself must be an int() text (`007` is, and so are
//   Unicode decimal digits such as `٥`, which are no Python literal).

#include <string_view>

bool literal_int_ok(std::string_view text);

#pragma once
// The parser of `.env` text. Pure: no I/O, no change to the environment;
// finding, checking and reading the file is dotenv_file.hpp's.
//
// Syntax (the common convention):
//  - one `NAME=value` per line; blank lines and lines whose first non-blank
//    character is `#` are ignored; an optional `export ` may precede the name;
//    a name matches [A-Za-z_][A-Za-z0-9_]*; CRLF line ends and a leading
//    UTF-8 byte order mark are accepted;
//  - white space (spaces, tabs) around the name, the `=` and an unquoted value
//    is dropped; in an unquoted value a `#` after white space starts a
//    comment (`A=a#b` is "a#b", `A= #b` is empty); backslashes are literal;
//  - 'single' and "double" quoted values may span several lines; in double
//    quotes \n \t \r \\ \" \$ are escapes, in single quotes \' and \\; any
//    other backslash stays as written; after the closing quote only white
//    space and a comment may follow;
//  - `${NAME}` and `${NAME:-default}` are replaced in every kind of value,
//    single-quoted ones included: by NAME's value in the environment first,
//    then by its value from the latest earlier line of the same file, else by
//    the default (or the empty text). A variable that is set but empty counts
//    as set. The default is taken as written up to the first `}` (quote
//    escapes apply, references do not nest). `$NAME` without braces and a
//    malformed `${...}` stay literal; `\$` in double quotes is a literal `$`;
//  - a line that cannot be parsed (no `=`, a bad name, an unterminated quote,
//    text after the closing quote, a NUL character) is skipped with a warning
//    naming its line number, and reading resumes on the next line;
//  - a value longer than 1 MiB once expanded, or values that together pass
//    16 MiB, stop the reading at that line before the text is built: nothing
//    real needs that much, and `${A}${A}` lines double it each time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DotenvAssignment {
  std::string name;
  std::string value;
  int line = 0;  // 1-based line where the assignment starts
};

struct DotenvParse {
  std::vector<DotenvAssignment> assignments;  // in file order
  std::vector<std::string> warnings;          // "line 7: <reason>, line skipped"
  std::optional<std::string> error;           // "line 7: <reason>": reading stopped there
};

inline constexpr std::size_t k_dotenv_value_limit = std::size_t{1} << 20;  // bytes of one value
inline constexpr std::size_t k_dotenv_total_limit = std::size_t{16} << 20;  // bytes of all values

// Looks a variable up in the process environment (or a stand-in in tests).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

DotenvParse parse_dotenv(std::string_view text, const EnvLookup& environment);

#pragma once
// Reader for `.env` files.
//
// Syntax (the common convention):
//  - one `NAME=value` per line; blank lines and lines starting with `#` are
//    ignored; an optional `export ` may precede the name;
//  - white space around the name, the `=` and an unquoted value is dropped;
//    in an unquoted value a `#` after white space starts a comment;
//  - 'single' and "double" quoted values may span several lines; in double
//    quotes \n \t \r \\ \" \$ are escapes, in single quotes \' and \\;
//    anything after the closing quote other than white space or a comment
//    makes the line unparseable;
//  - `${NAME}` and `${NAME:-default}` in any kind of value are replaced by
//    the environment's value of NAME first, then by an earlier line of the
//    same file, else by the default (or the empty text). `\$` in double
//    quotes is a literal dollar.
//  - an unparseable line is skipped with a warning naming its line number.

#include <filesystem>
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
  std::vector<std::string> warnings;          // "line 7: <reason>"
};

// Looks a variable up in the process environment (or a stand-in in tests).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

DotenvParse parse_dotenv(std::string_view text, const EnvLookup& environment);

// Result of walking from a directory up to `/` in search of `.env`.
struct DotenvSearch {
  std::optional<std::filesystem::path> found;  // the file to use
  std::optional<std::string> skipped;           // warning when one was refused
};

// The first `.env` in `start` or one of its parents. A file owned by another
// user (root excepted) or writable by others is refused, and the search stops
// there: anyone who can write a parent directory's `.env` could otherwise
// redirect the launcher's secrets.
DotenvSearch find_dotenv(const std::filesystem::path& start);

// Finds, reads and parses `.env` and sets each assignment in the process
// environment unless the variable is already set. Warnings go to standard
// error. Throws Failure when the file is found but unreadable or not UTF-8.
void merge_dotenv();

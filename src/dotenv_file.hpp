#pragma once
// Finding, checking and reading the `.env` file, and merging what it sets
// into the process environment; its syntax is dotenv.hpp's.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dotenv.hpp"

// The process environment's value of `name`, if it is set.
std::optional<std::string> process_environment(const std::string& name);

// Result of walking from a directory up to `/` in search of `.env`.
struct DotenvSearch {
  std::optional<std::filesystem::path> found;  // the file to use
  std::optional<std::string> skipped;           // warning when one was refused
};

// The first `.env` in `start` or one of its parents; a directory named `.env`
// is passed over like a missing file. A file (or a symbolic link to one)
// owned by another user than the effective one (root excepted), writable by
// others, writable by a group with members other than its owner, not a
// regular file, or reached through a directory another user could change
// (untrusted_ancestor()) is refused, and the search stops there:
// anyone who can write a parent directory's `.env` could otherwise redirect
// the launcher's secrets.
DotenvSearch find_dotenv(const std::filesystem::path& start);

// What a merge did: the file used, the variables it set, and those whose
// value in the file went unused because the environment holds another one.
struct DotenvMerge {
  std::optional<std::filesystem::path> file;
  std::vector<std::string> set;
  std::vector<std::string> overridden;  // in the file's order
};

// Finds `.env` from `start`, reads and parses it against the process
// environment, and sets each assignment in the process environment unless the
// variable was already set before the merge (within the file the last
// assignment wins). Warnings go to standard error. Throws Failure when the
// file is found but unreadable, not valid UTF-8 or too large once expanded
// (naming the line), or when the working directory cannot be determined;
// nothing is set then.
DotenvMerge merge_dotenv(const std::filesystem::path& start);
DotenvMerge merge_dotenv();  // from the working directory

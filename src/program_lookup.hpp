#pragma once
// Finds the programs the launcher runs on PATH, by absolute path only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of a PATH value that may supply programs, in order: empty and
// relative entries are skipped, since they name the working directory of
// whoever runs the program (a child started in the working copy would pick
// up the repository's own files).
std::vector<std::string> program_search_dirs(std::string_view path);

// The absolute path `name` runs from: the first search directory holding an
// executable regular file of that name (or, failing that, the first entry of
// that name at all, so the start fails as exec would explain it). A name with
// a slash is taken as it is. Looked up once per name (and PATH value) and
// remembered, so a later change of directory cannot change what runs.
// nullopt when no search directory has it.
std::optional<std::string> find_program(const std::string& name);

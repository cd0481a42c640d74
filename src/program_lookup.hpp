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

// The absolute path `name` runs from: the first search directory of PATH
// holding an executable regular file of that name (or, failing that, the
// first entry of that name at all, so the start fails as exec would explain
// it). A name with a slash is taken as it is. nullopt when no search
// directory has it.
std::optional<std::string> find_program(const std::string& name);

// The programs the launcher runs, found once before anything runs, so that a
// later change of directory (into the working copy) cannot change what runs.
// Each is the absolute path find_program() gave, or the bare name when PATH
// has none, for which the start then fails as exec would explain it.
struct Programs {
  std::string git = "git";
  std::string ansible_playbook = "ansible-playbook";
  std::string ansible_inventory = "ansible-inventory";
};
Programs find_programs();

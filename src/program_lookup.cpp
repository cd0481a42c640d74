/*
 * Resolves bare program names to absolute paths: find_programs() passes each default name to
 * find_program(), which probes the directories program_search_dirs() takes from PATH; a name not
 * found stays bare.
 */
#include "program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::vector<std::string> program_search_dirs(std::string_view path) {
  std::vector<std::string> dirs;
  std::string_view::size_type start = 0;
  // With <=, the empty entry after a trailing colon gets its turn: for "/bin:" start reaches 5,
  // the size, where substr() is still valid.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    start = end + 1;
  }
  return dirs;
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::optional<std::string> present;
  for (const std::string& dir : program_search_dirs(path_env != nullptr ? path_env : "/bin:/usr/bin")) {
    const std::string candidate = (dir.back() == '/' ? dir : dir + "/") + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Only a fallback: the loop goes on, and an executable file in a later directory still wins.
    if (!present) present = candidate;
  }
  return present;
}

Programs find_programs() {
  Programs programs;
  for (std::string* program : {&programs.git, &programs.ansible_playbook, &programs.ansible_inventory})
    if (std::optional<std::string> found = find_program(*program)) *program = std::move(*found);
  return programs;
}

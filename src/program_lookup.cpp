#include "program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

std::vector<std::string> program_search_dirs(std::string_view path) {
  std::vector<std::string> dirs;
  std::string_view::size_type start = 0;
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
  // Keyed by PATH as well: the launcher never changes it, its tests do.
  static std::map<std::pair<std::string, std::string>, std::optional<std::string>> k_found;
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const auto key = std::make_pair(std::string(path_env != nullptr ? path_env : ""), name);
  if (const auto it = k_found.find(key); it != k_found.end()) return it->second;
  std::optional<std::string> found;
  std::optional<std::string> present;
  for (const std::string& dir : program_search_dirs(path_env != nullptr ? path_env : "/bin:/usr/bin")) {
    const std::string candidate = (dir.back() == '/' ? dir : dir + "/") + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      break;
    }
    if (!present) present = candidate;
  }
  if (!found) found = present;
  k_found.emplace(key, found);
  return found;
}

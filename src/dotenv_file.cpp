#include "dotenv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "console.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "file_trust.hpp"
#include "secret.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

// The 1-based line of the first byte that is not part of valid UTF-8.
std::optional<int> invalid_utf8_line(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\n') ++line;
    if (!decode_utf8(s, i)) return line;
  }
  return std::nullopt;
}

constexpr PrivateFileRule k_dotenv_rule{FileOwner::operator_or_root, OthersMay::not_write};

// By the mode alone: read_dotenv() judges the open file again, its ACL too.
std::optional<std::string> refusal(const struct stat& st) { return not_private(st, k_dotenv_rule); }

std::string ignoring(const fs::path& file, const std::string& reason) {
  return "ignoring " + file.string() + ": " + reason;
}

// Reads the file the search chose; the checks are repeated on the open file
// because it may have been replaced since. No value: refused after all.
std::optional<std::string> read_dotenv(const fs::path& file) {
  // O_NONBLOCK: a FIFO swapped in must not hang the launcher.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    throw Failure("cannot read " + file.string() + ": " + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    throw Failure("cannot read " + file.string() + ": " + std::strerror(error));
  }
  if (const std::optional<std::string> reason = not_private(fd.get(), st, k_dotenv_rule)) {
    warn(ignoring(file, *reason));
    return std::nullopt;
  }
  std::string text;
  if (read_all(fd.get(), text, std::numeric_limits<std::size_t>::max(), Wipe::yes) != ReadAll::done)
    throw Failure("cannot read " + file.string() + ": " + std::strerror(errno));
  return text;
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

DotenvSearch find_dotenv(const fs::path& start) {
  fs::path dir = fs::absolute(start).lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  for (;;) {
    const fs::path candidate = dir / ".env";
    struct stat entry {};
    if (::lstat(candidate.c_str(), &entry) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return {std::nullopt, ignoring(candidate, std::string("cannot examine it: ") + std::strerror(errno))};
      }
    } else {
      struct stat target = entry;
      std::optional<std::string> reason;
      bool present = true;
      if (S_ISLNK(entry.st_mode)) {
        // The link's owner chose the target, so the owner must pass too (a
        // link's own mode bits mean nothing).
        reason = foreign_owner(entry.st_uid, k_dotenv_rule.owner, ::geteuid());
        if (!reason && ::stat(candidate.c_str(), &target) != 0) present = false;  // dangling
      }
      if (!reason && present && !S_ISDIR(target.st_mode)) {
        reason = refusal(target);
        if (reason) return {std::nullopt, ignoring(candidate, *reason)};
        // Whoever can change a directory on the way can put another file there.
        if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(candidate))
          return {std::nullopt, ignoring(candidate, bad->path.string() +
                                                        (bad->link ? ", a link on its way" : ", a directory on its way") +
                                                        ", cannot be trusted: " + bad->reason + " (" +
                                                        bad->owner_and_mode() + ")")};
        return {candidate, std::nullopt};
      }
      if (reason) return {std::nullopt, ignoring(candidate, *reason)};
    }
    if (dir == dir.parent_path()) return {};
    dir = dir.parent_path();
  }
}

DotenvMerge merge_dotenv(const fs::path& start) {
  const DotenvSearch search = find_dotenv(start);
  if (search.skipped) warn(*search.skipped);
  DotenvMerge merged;
  if (!search.found) return merged;
  const fs::path& file = *search.found;
  std::optional<std::string> text = read_dotenv(file);
  if (!text) return merged;
  merged.file = file;
  if (std::optional<int> line = invalid_utf8_line(*text)) {
    wipe_secret(*text);
    throw Failure(file.string() + " is not valid UTF-8 (line " + std::to_string(*line) + ")");
  }
  DotenvParse parse = parse_dotenv(*text, process_environment);
  wipe_secret(*text);
  struct WipeValues {
    DotenvParse& parse;
    ~WipeValues() {
      for (DotenvAssignment& a : parse.assignments) wipe_secret(a.value);
    }
  } wipe_values{parse};
  if (parse.error) throw Failure(file.string() + ": " + *parse.error);
  for (const std::string& warning : parse.warnings) warn(file.string() + ": " + warning);
  // Backwards without overwriting: variables set before the merge keep their
  // value, and of several lines for one name the last one wins.
  std::unordered_set<std::string_view> seen;  // names whose last line has been looked at
  for (auto it = parse.assignments.rbegin(); it != parse.assignments.rend(); ++it) {
    if (!seen.insert(it->name).second) continue;
    if (const char* before = std::getenv(it->name.c_str())) {
      if (it->value != before) merged.overridden.push_back(it->name);
      continue;
    }
    if (::setenv(it->name.c_str(), it->value.c_str(), 0) != 0) {
      throw Failure("cannot set " + it->name + " from " + file.string() + ": " + std::strerror(errno));
    }
    merged.set.push_back(it->name);
  }
  std::reverse(merged.overridden.begin(), merged.overridden.end());
  return merged;
}

DotenvMerge merge_dotenv() {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (error) throw Failure("cannot determine the working directory to look for .env: " + error.message());
  return merge_dotenv(cwd);
}

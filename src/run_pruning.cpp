/*
 * Keeps the run directories within a count and a total size by removing the oldest, and keeps
 * those in use out of reach with flock(). A launcher takes a shared lock with
 * hold_run_directory(), and removal needs an exclusive one, which fails while a shared one is
 * held. prune_run_directories() measures everything first, sorts it, and then removes until both
 * bounds hold.
 */
#include "run_pruning.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Measured once, before anything is removed; the totals are later reduced by these figures.
struct KeptRun {
  fs::path dir;
  struct timespec modified {};
  std::uintmax_t bytes = 0;
};

bool is_run_id(const std::string& name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The bytes of the regular files below `dir`; links are not followed.
std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  // An error ends the walk, and the bytes counted so far are returned.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::uintmax_t>(st.st_size);
  }
  return bytes;
}

// Equal times are decided by the path, so the order is the same on every call.
bool older(const KeptRun& a, const KeptRun& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
  return a.dir < b.dir;
}

}  // namespace

Fd hold_run_directory(const fs::path& dir) {
  // The lock lives as long as the open descriptor, so the caller must keep the result. An empty
  // one means no hold.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) fd.close();
  return fd;
}

Removal remove_unused_run_directory(const fs::path& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {.error = std::strerror(errno)};
  int locked;
  // LOCK_NB makes a held directory an answer at once instead of a wait; only an interrupting
  // signal repeats the call.
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return {.in_use = true, .error = ""};
    return {.error = std::strerror(errno)};
  }
  std::error_code ec;
  // `fd` is still open here, so the exclusive lock lasts until the tree is gone.
  fs::remove_all(dir, ec);
  return {.error = ec ? ec.message() : ""};
}

std::optional<std::string> prune_run_directories(const fs::path& runs_dir, const std::string& current,
                                                 PruneBounds bounds, const RemoveRunDirectory& remove) {
  std::vector<KeptRun> runs;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(runs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat() does not follow links, so a link to a directory is passed over even when its name is
    // a run id.
    if (!is_run_id(it->path().filename().string()) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    runs.push_back({it->path(), st.st_mtim, bytes_below(it->path())});
    total += runs.back().bytes;
  }
  // A missing directory means that no run has kept anything yet, which is no failure.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return "the directories of older runs are not pruned: cannot read " + runs_dir.string() + ": " + ec.message();
  std::sort(runs.begin(), runs.end(), older);
  std::size_t count = runs.size();
  std::string failure;
  for (const KeptRun& run : runs) {
    if (count <= bounds.runs && total <= bounds.bytes) break;
    // Passed over but still counted in both totals, so older runs make room for it. The same goes
    // for a held or unremovable directory.
    if (run.dir.filename() == current) continue;
    const Removal removal = remove(run.dir);
    if (removal.in_use) continue;
    if (!removal.error.empty()) {
      // Only the first failure is reported, however many follow.
      if (failure.empty()) failure = run.dir.string() + ": " + removal.error;
      continue;
    }
    --count;
    total -= run.bytes;
  }
  if (failure.empty()) return std::nullopt;
  return "the directories of older runs are not all pruned: cannot remove " + failure;
}

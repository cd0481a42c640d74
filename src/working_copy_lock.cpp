#include "working_copy_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "errors.hpp"
#include "file_io.hpp"
#include "file_trust.hpp"
#include "process_start.hpp"

namespace {

// What `path` holds, or "" when it cannot be read.
std::string contents_of(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || read_all(fd.get(), text) != ReadAll::done) text.clear();
  return text;
}

// When a process started, with the boot time in /proc/stat; nullopt when
// either is unreadable.
std::optional<std::time_t> start_time_of(pid_t pid) {
  const std::optional<long long> ticks_since_boot = process_start_ticks(pid);
  const std::string proc_stat = contents_of("/proc/stat");
  const auto btime = proc_stat.find("\nbtime ");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!ticks_since_boot || btime == std::string::npos || ticks <= 0) return std::nullopt;
  try {
    const long long boot = std::stoll(proc_stat.substr(btime + 7));
    return static_cast<std::time_t>(boot + *ticks_since_boot / ticks);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process that has the file (device, inode) open, found through
// /proc/PID/fd: the one holding a lock whose taker has gone (the launcher
// was killed, its playbook holds the lock on). The playbook's own children
// may hold it too: the one that started first is named (pids wrap around,
// so the lowest pid need not be the oldest).
std::optional<pid_t> process_with_open(dev_t device, ino_t inode) {
  std::error_code ec;
  std::optional<pid_t> found;
  long long found_start = 0;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      struct stat st;
      if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) continue;
      const long long start = process_start_ticks(pid).value_or(0);
      if (!found || start < found_start || (start == found_start && pid < *found)) {
        found = pid;
        found_start = start;
      }
      break;
    }
  }
  return found;
}

std::string describe_holder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "another run";
  std::optional<pid_t> pid = flock_holder(contents_of("/proc/locks"), st.st_dev, st.st_ino);
  // The kernel names the process that took the lock, which may have ended.
  if (pid && ::kill(*pid, 0) != 0 && errno == ESRCH) pid = process_with_open(st.st_dev, st.st_ino);
  if (!pid) return "another run";
  std::string text = "another run (pid " + std::to_string(*pid);
  if (const std::optional<std::time_t> started = start_time_of(*pid)) {
    std::tm local{};
    char when[64];
    if (::localtime_r(&*started, &local) != nullptr && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local) > 0)
      text += std::string(", started ") + when;
  }
  return text + ")";
}

}  // namespace

std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t device, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; blocked waiters show
  // as "1: -> FLOCK ..." and are not holders. Major and minor are in hex.
  std::istringstream lines{std::string(proc_locks)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid_text, id;
    if (!(words >> number >> kind >> mode >> access >> pid_text >> id) || kind != "FLOCK") continue;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode_number = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode_number) != 3) continue;
    if (major_number != major(device) || minor_number != minor(device) || inode_number != inode) continue;
    try {
      const long pid = std::stol(pid_text);
      if (pid > 0) return static_cast<pid_t>(pid);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

namespace {

constexpr const char* k_lock_file = "playbook-launcher.lock";

// An exclusive flock on `fd` without waiting, or Failure naming `what`.
void lock_or_fail(const Fd& fd, const std::filesystem::path& shown) {
  if (lock_exclusive(fd.get(), 0)) return;
  const int error = errno;
  throw Failure(error == EWOULDBLOCK
                    ? shown.string() + " is in use by " + describe_holder(fd.get()) + "; try again when it has finished"
                    : "cannot lock " + shown.string() + ": " + std::strerror(error));
}

// DIR/.git/playbook-launcher.lock, opened (made if missing) without following
// a link; an empty Fd when .git is no directory of its own. `dir` names DIR.
Fd open_git_lock(int dir_fd, const std::filesystem::path& dir) {
  Fd git(::openat(dir_fd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git) return Fd();
  const std::filesystem::path shown = dir / ".git" / k_lock_file;
  Fd file(::openat(git.get(), k_lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) throw Failure("cannot open the lock file " + shown.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    throw Failure("cannot examine the lock file " + shown.string() + ": " + std::strerror(errno));
  // Someone else's file there could be held by them for ever.
  if (const std::optional<std::string> why = not_private(file.get(), st, {FileOwner::the_operator, OthersMay::nothing}))
    throw Failure("refusing the lock file " + shown.string() + ": " + *why + "; remove it");
  return file;
}

}  // namespace

WorkingCopyLock WorkingCopyLock::take(const std::filesystem::path& dir, const std::filesystem::path& shown) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw Failure("cannot open " + shown.string() + " to lock it: " + std::strerror(errno));
  struct stat st {};
  const bool mine = ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid();
  // Only the owner (and root) can open a directory nobody else may read.
  const bool private_dir = mine && (st.st_mode & (S_IRGRP | S_IROTH)) == 0;
  WorkingCopyLock lock;
  // Nothing is made in someone else's directory, which the sync refuses anyway.
  Fd git_lock = mine ? open_git_lock(fd.get(), shown) : Fd();
  if (private_dir || !git_lock) {
    lock_or_fail(fd, shown);
    lock.m_fds.push_back(std::move(fd));
  }
  if (git_lock) {
    lock_or_fail(git_lock, shown);
    lock.m_fds.push_back(std::move(git_lock));
  }
  return lock;
}

void WorkingCopyLock::add_git_lock(const std::filesystem::path& dir, const std::filesystem::path& shown) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw Failure("cannot open " + shown.string() + " to lock it: " + std::strerror(errno));
  Fd git_lock = open_git_lock(fd.get(), shown);
  if (!git_lock) return;
  lock_or_fail(git_lock, shown);
  m_fds.push_back(std::move(git_lock));
}

std::vector<int> WorkingCopyLock::descriptors() const {
  std::vector<int> out;
  for (const Fd& fd : m_fds) out.push_back(fd.get());
  return out;
}

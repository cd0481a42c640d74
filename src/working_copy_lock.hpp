#pragma once
// One run at a time per working copy: exclusive flocks that no other user
// can take, held from before the sync until the playbook run has ended (the
// playbook inherits them, so they outlive a launcher that was killed). The
// kernel releases the locks of a run that died, and /proc/locks names the run
// that holds one.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.hpp"

class WorkingCopyLock {
 public:
  WorkingCopyLock() = default;  // holds nothing
  WorkingCopyLock(WorkingCopyLock&&) noexcept = default;
  WorkingCopyLock& operator=(WorkingCopyLock&&) noexcept = default;  // the earlier lock is released

  // Takes the locks of the working copy `dir` without waiting:
  // - on `dir` itself when nobody but its owner, the effective user, can
  //   open it (the 0700 directory a first clone goes into);
  // - on `dir`/.git/playbook-launcher.lock when `dir` is the effective
  //   user's and .git a directory (not a link), the file made 0600 if
  //   missing, never opened through a link, and refused unless it is the
  //   effective user's alone;
  // - the directory itself when neither applies (a copy whose .git is a
  //   file), as nothing else is there to lock.
  // Throws Failure when one is held by another run ("... is in use by
  // another run (pid N, started DATE)") or `dir` cannot be opened; its lines
  // name `dir` as `shown` (CLONE_DIR as written, when `dir` is its resolved path).
  static WorkingCopyLock take(const std::filesystem::path& dir, const std::filesystem::path& shown);
  static WorkingCopyLock take(const std::filesystem::path& dir) { return take(dir, dir); }
  // After a first clone into the private directory: its new .git lock file
  // too, the one a later run's take() locks.
  void add_git_lock(const std::filesystem::path& dir, const std::filesystem::path& shown);

  bool held() const { return !m_fds.empty(); }
  void release() noexcept { m_fds.clear(); }
  // What a child must inherit to hold the locks as long as it runs.
  std::vector<int> descriptors() const;

 private:
  std::vector<Fd> m_fds;  // close-on-exec: only a child that is given them inherits them
};

// The pid of the process holding a flock on the file (device, inode), read
// from the text of /proc/locks; nullopt when no line names it.
std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t device, ino_t inode);

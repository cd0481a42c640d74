#pragma once
// One run at a time per working copy: an exclusive flock on the CLONE_DIR
// directory itself, held from before the sync until the playbook run has
// ended. Nothing is written into the working copy; the kernel releases the
// lock of a run that died, and /proc/locks names the run that holds it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fd.hpp"

class WorkingCopyLock {
 public:
  WorkingCopyLock() = default;  // holds nothing
  WorkingCopyLock(WorkingCopyLock&&) noexcept = default;
  WorkingCopyLock& operator=(WorkingCopyLock&&) noexcept = default;  // the earlier lock is released

  // Takes the lock on the directory `dir` without waiting. Throws Failure
  // when it is held by another run ("... is in use by another run (pid N,
  // started DATE)") or when `dir` cannot be opened as a directory.
  static WorkingCopyLock take(const std::filesystem::path& dir);

  bool held() const { return static_cast<bool>(m_fd); }
  void release() noexcept { m_fd.close(); }

 private:
  explicit WorkingCopyLock(Fd fd) : m_fd(std::move(fd)) {}
  Fd m_fd;  // close-on-exec: no child inherits the lock
};

// The pid of the process holding a flock on the file (device, inode), read
// from the text of /proc/locks; nullopt when no line names it.
std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t device, ino_t inode);

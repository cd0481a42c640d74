#pragma once
// Runs ansible-playbook on CLONE_DIR/all.yml with the operator's choices and
// the vault password in an anonymous memory file (or, where the system has
// none, a short-lived private file).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"
#include "program_lookup.hpp"
#include "settings.hpp"
#include "signals.hpp"

// Where password files may go, in order of preference: TMPDIR, TEMP, TMP
// (when set and not empty), /tmp, /var/tmp, /usr/tmp, the current directory.
// Each is made absolute; the first one a file can be created in is used,
// passing over (with a warning on standard error) one that is owned by
// another user than the effective one or root, or that others can write to
// and that has no sticky bit.
std::vector<std::string> temp_dir_candidates();

// The vault password in a new file with a unique name, created exclusively
// with mode 0600 in the first usable directory of temp_dir_candidates(). The
// password is written as its bytes with no line end. The file is removed by
// the destructor (or remove()), and its path is registered so that the
// handlers of a running playbook can remove it on a terminating signal;
// while it exists, a fault of the launcher's own (SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGSYS, SIGTRAP) removes it too before the launcher ends
// by that signal. One at a time. Throws Failure (after removing a file it
// created) when no directory takes the file or the write fails.
class PasswordFile {
 public:
  explicit PasswordFile(std::string_view password);
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  ~PasswordFile() { remove(); }

  const std::filesystem::path& path() const { return m_path; }  // absolute
  void remove() noexcept;

 private:
  std::filesystem::path m_path;
  bool m_present = false;
  std::vector<SignalDisposition> m_faults;  // while the file exists
};

// For signal handlers: removes the PasswordFile that exists now, if any.
// Async-signal-safe.
void remove_password_file_on_signal();

// How ansible-playbook gets the vault password. On Linux an anonymous memory
// file (memfd_create): the password written, sealed against change, mode
// 0400 (an executable bit would make Ansible run it as a password script),
// inherited by the playbook as descriptor 3 and named /dev/fd/3 on its
// command line. It never touches a file system, so no way the launcher ends
// can leave it behind. Where memory files fail, a file with no name
// (O_TMPFILE) in the first trusted directory of temp_dir_candidates(),
// handed over in the same way, so nothing is left to remove either; where
// that fails too, a PasswordFile. One warning says why.
class PasswordHandover {
 public:
  enum class Where {
    in_memory,     // the unnamed file only where memory files fail, a PasswordFile where both do
    unnamed_file,  // as where memory files fail, without the warning
    in_file,       // a PasswordFile, as where both fail
  };
  explicit PasswordHandover(std::string_view password, Where where = Where::in_memory);
  // Where a hand-over would go on this system, found by trying: in_memory,
  // unnamed_file where only unnamed files work, in_file where neither does.
  static Where available();
  PasswordHandover(const PasswordHandover&) = delete;
  PasswordHandover& operator=(const PasswordHandover&) = delete;

  // What --vault-password-file names.
  std::string path() const;
  // The descriptor the playbook must inherit first (as 3); -1 with a PasswordFile.
  int descriptor() const { return m_memory.get(); }
  // Closes the memory or unnamed file, or removes the PasswordFile.
  void remove() noexcept;

 private:
  Fd m_memory;
  std::optional<PasswordFile> m_file;
};

// What ansible-playbook's environment adds to the launcher's: an inventory
// Ansible cannot read fails, unless the operator's environment says otherwise.
std::vector<std::string> playbook_environment();

// FatalStop "Playbook <path> not found!" when all.yml is missing. Otherwise
// warns when the inventory file is missing from CLONE_DIR, prints the
// argument list (with `extra` after the launcher's own arguments), runs the
// ansible-playbook of `programs` in `working_copy` (CLONE_DIR as the sync
// resolved it: the playbook path of the argument list is in it, the other
// lines name CLONE_DIR as written) on the launcher's terminal and
// returns the run's status: 0 on success; after "not all jobs finished" the
// playbook's own non-zero status, 128+N for a death by signal N, 127 when it
// could not be started, 130 when the operator interrupted it. The password
// file is gone whenever this returns or throws, and on every terminating
// signal (signals.hpp) other than the interrupt while it exists: the
// launcher then passes the signal on to every process of the run, gives
// them two seconds, kills what is left and ends by that signal. The playbook
// is a contained child (child_process.hpp): nothing it starts outlives the
// launcher, however the launcher ends. The playbook and its keeper inherit
// `lock_fds` (the working copy's lock), so the lock lasts until the last
// process of the run has ended, even when the launcher itself is killed.
//
// `hooks` (all optional) follow the run for its record: `environment`
// ("NAME=VALUE") is added to the playbook's, `started` runs right
// before the playbook is started, `ended` with the returned status and the
// signal that ended the run (the operator's interrupt, the playbook's own
// death; 0 for none) when one was started. A terminating signal that ends
// the launcher runs the cleanups of the scopes around this one after the
// playbook has ended (signals.hpp).
struct PlaybookHooks {
  std::vector<std::string> environment;
  std::function<void()> started;
  std::function<void(int status, int signal)> ended;
};
int run_ansible_playbook(const Settings& settings, const std::filesystem::path& working_copy,
                         const Programs& programs, const std::string& inventory,
                         const std::vector<std::string>& limit, const std::vector<std::string>& roles,
                         const std::vector<std::string>& skipped_roles, const std::string& password,
                         const std::vector<std::string>& extra = {},
                         const std::vector<int>& lock_fds = {}, const PlaybookHooks& hooks = {});

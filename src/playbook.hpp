#pragma once
// Runs ansible-playbook on CLONE_DIR/all.yml with the operator's choices and
// the vault password in a short-lived private file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "program_lookup.hpp"
#include "settings.hpp"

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
// handlers of a running playbook can remove it on a terminating signal. One
// at a time. Throws Failure (after removing a file it created) when no directory
// takes the file or the write fails.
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
};

// FatalStop "Playbook <path> not found!" when all.yml is missing. Otherwise
// warns when the inventory file is missing from CLONE_DIR, prints the
// argument list (with `extra` after the launcher's own arguments), runs the
// ansible-playbook of `programs` in CLONE_DIR on the launcher's terminal and
// returns the run's status: 0 on success; after "not all jobs finished" the
// playbook's own non-zero status, 128+N for a death by signal N, 127 when it
// could not be started, 130 when the operator interrupted it. The password
// file is gone whenever this returns or throws, and on every terminating
// signal (signals.hpp) other than the interrupt while it exists: the
// launcher then passes the signal on to the playbook, gives it two seconds,
// kills it if need be and ends by that signal.
int run_ansible_playbook(const Settings& settings, const Programs& programs, const std::string& inventory,
                         const std::vector<std::string>& limit, const std::vector<std::string>& roles,
                         const std::string& password, const std::vector<std::string>& extra = {});

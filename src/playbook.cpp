#include "playbook.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "child_process.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "file_trust.hpp"
#include "path_containment.hpp"
#include "playbook_args.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* k_name_template = "playbook-launcher-XXXXXX";
constexpr std::chrono::milliseconds k_interrupt_grace{250};
constexpr int k_term_grace_ms = 2000;  // after a terminating signal, the child's time before SIGKILL
constexpr int k_run_status_interrupted = 130;
constexpr int k_run_status_not_started = 127;

// State the signal handlers read. The path is prepared before the file
// exists, so a handler only needs async-signal-safe calls.
char g_password_path[PATH_MAX];
volatile sig_atomic_t g_password_armed = 0;
volatile sig_atomic_t g_child_pid = 0;      // the run's keeper
volatile sig_atomic_t g_child_control = -1;  // and the launcher's end of its socket
volatile sig_atomic_t g_interrupted = 0;
static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "a pid must fit the handlers' state");

void on_interrupt(int) { g_interrupted = 1; }

void on_child(int) {}  // only wakes the wait

// Every other terminating signal: remove the file, hand the signal on to
// every process of the run, give them their grace; the outer scopes'
// cleanups (the record's end line) follow once the last has ended, and the
// launcher then ends by the same signal.
void remove_file_and_pass_on(int signal) {
  remove_password_file_on_signal();
  end_contained_child(g_child_pid, g_child_control, signal, k_term_grace_ms);
}

// A fault of the launcher's own while the password file exists: the file
// goes, and the signal, at its default action again, ends the launcher.
void remove_file_on_fault(int signal) {
  if (g_password_armed) ::unlink(g_password_path);
  ::raise(signal);
}

constexpr int k_fault_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

constexpr const char* k_memory_name = "playbook-launcher-vault-password";
constexpr const char* k_unparsed_failed = "ANSIBLE_INVENTORY_UNPARSED_FAILED";

// A boolean setting's text as Ansible reads it true.
bool is_true(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "true" || lower == "yes" || lower == "on" || lower == "1" || lower == "y" || lower == "t";
}
constexpr int k_password_fd_in_child = 3;  // the first inherited descriptor

// The run's own signals on top of the terminating ones.
sigset_t run_signal_set() {
  sigset_t set = terminating_signal_set();
  sigaddset(&set, SIGCHLD);
  return set;
}

// The handlers of the run, from before the password file exists until after
// it is gone. A signal the launcher was started with ignored stays ignored.
// SIGPIPE is ignored meanwhile: a closed output must not end the launcher
// with the file still there.
class RunSignals {
 public:
  RunSignals()
      : m_fresh(),
        m_terminating(remove_file_and_pass_on, {SIGINT, SIGPIPE}),
        m_pipe(SIGPIPE, ignoring_action()),
        m_int(SIGINT, run_action(on_interrupt), SignalDisposition::IfIgnored::keep),
        m_child(SIGCHLD, run_action(on_child)) {}
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

 private:
  static struct sigaction run_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = run_signal_set();
    action.sa_flags = SA_RESTART;
    return action;
  }

  // The handlers' state starts afresh before any of them is installed.
  struct FreshState {
    FreshState() {
      g_interrupted = 0;
      g_child_pid = 0;
      g_child_control = -1;
    }
  } m_fresh;
  TerminationScope m_terminating;
  SignalDisposition m_pipe, m_int, m_child;  // put back in reverse: SIGCHLD first
};

std::string current_directory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string strip_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::vector<std::string> temp_dir_candidates() {
  const std::string cwd = current_directory();
  std::vector<std::string> out;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string dir = value;
    if (dir.front() != '/') {
      if (cwd.empty()) continue;
      dir = cwd + "/" + dir;
    }
    out.push_back(strip_trailing_slashes(dir));
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) out.emplace_back(dir);
  if (!cwd.empty()) out.push_back(strip_trailing_slashes(cwd));
  return out;
}

namespace {

// Why the real directory `dir` or one above it may not hold the password
// file, or nothing; a directory that is not there fails later, at creation.
// The file is made in `dir`: its default ACL counts too.
std::optional<std::string> untrusted_path(const std::string& dir) {
  std::string path = dir;
  for (bool first = true;; first = false) {
    if (const std::optional<UntrustedDirectory> bad =
            untrusted_place(path, /*root_may_own=*/true, /*sticky_is_enough=*/true, /*makes_files=*/first))
      if (S_ISDIR(bad->mode)) return first ? bad->reason : "it lies under " + path + ", and " + bad->reason;
    if (path == "/" || path.empty()) return std::nullopt;
    const auto slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// The directory's real path, or itself when it has none.
std::string real_directory(const std::string& dir) {
  char real[PATH_MAX];
  return ::realpath(dir.c_str(), real) != nullptr ? std::string(real) : dir;
}

}  // namespace

PasswordFile::PasswordFile(std::string_view password) {
  if (g_password_armed) throw std::logic_error("a password file already exists");
  std::string tried;
  for (const std::string& candidate : temp_dir_candidates()) {
    // Another user who can rename entries in the directory, or in one above
    // it, or who owns a link on the way, could put a program of theirs in
    // place of the file, and Ansible runs a password file that is
    // executable. So the file goes by the real path, checked to the root.
    const std::string dir = real_directory(candidate);
    if (std::optional<std::string> reason = untrusted_path(dir)) {
      warn("not using " + candidate + " for the password file: " + *reason);
      tried += (tried.empty() ? "" : "; ") + candidate + ": " + *reason;
      continue;
    }
    const std::string name = (dir == "/" ? dir : dir + "/") + k_name_template;
    if (name.size() >= sizeof g_password_path) {
      tried += (tried.empty() ? "" : "; ") + dir + ": path too long";
      continue;
    }
    Fd fd;
    {
      // No terminating signal may find the file created but not yet registered.
      SignalMaskScope block(run_signal_set());
      std::memcpy(g_password_path, name.c_str(), name.size() + 1);
      fd = Fd(::mkostemp(g_password_path, O_CLOEXEC));
      if (fd) {
        m_path = g_password_path;
        m_present = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_password_armed = 1;
        struct sigaction fault {};
        fault.sa_handler = remove_file_on_fault;
        sigemptyset(&fault.sa_mask);
        fault.sa_flags = SA_RESETHAND | SA_NODEFER;  // the raise in the handler meets the default action
        m_faults.reserve(std::size(k_fault_signals));
        for (int s : k_fault_signals) m_faults.emplace_back(s, fault);
      }
    }
    if (!fd) {
      tried += (tried.empty() ? "" : "; ") + dir + ": " + std::strerror(errno);
      continue;
    }
    try {
      // mkstemp's 0600 is narrowed by the umask; the owner must still read it.
      if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        throw Failure("cannot set the mode of the password file " + m_path.string() + ": " + std::strerror(errno));
      if (!write_all(fd.get(), password) || !fd.close())
        throw Failure("cannot write the password file " + m_path.string() + ": " + std::strerror(errno));
    } catch (...) {
      remove();
      throw;
    }
    return;
  }
  throw Failure("cannot create the password file in any temporary directory (" + tried + ")");
}

void PasswordFile::remove() noexcept {
  if (!m_present) return;
  ::unlink(m_path.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_password_armed = 0;
  m_present = false;
  while (!m_faults.empty()) m_faults.pop_back();  // the reverse of setting
}

namespace {

// The password written to `fd`, made readable by its owner alone and by
// nothing as a program (an executable bit would make Ansible run it).
void hand_over_in(const Fd& fd, std::string_view password, const std::string& what) {
  if (!write_all(fd.get(), password))
    throw Failure("cannot write the vault password to the " + what + ": " + std::strerror(errno));
  if (::fchmod(fd.get(), S_IRUSR) != 0)
    throw Failure("cannot set the mode of the vault password's " + what + ": " + std::strerror(errno));
}

// A file with no name (O_TMPFILE) in the first trusted directory of
// temp_dir_candidates() whose file system has them, and where it is.
// Untrusted directories are passed over: one of another user's may be a
// mount of theirs that sees what is written.
std::optional<std::pair<Fd, std::string>> unnamed_file() {
  for (const std::string& candidate : temp_dir_candidates()) {
    const std::string dir = real_directory(candidate);
    if (untrusted_path(dir)) continue;
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd) return std::make_pair(std::move(fd), dir);
  }
  return std::nullopt;
}

}  // namespace

PasswordHandover::PasswordHandover(std::string_view password, Where where) {
  if (where == Where::in_memory) {
    Fd memory(::memfd_create(k_memory_name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory) {
      hand_over_in(memory, password, "memory file");
      // Nothing the playbook starts can change what the next reader finds.
      ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      m_memory = std::move(memory);
      return;
    }
    const std::string why = std::string("cannot keep the vault password in memory (memfd_create: ") +
                            std::strerror(errno) + ")";
    // No name, so no way the launcher ends can leave it behind.
    if (std::optional<std::pair<Fd, std::string>> unnamed = unnamed_file()) {
      hand_over_in(unnamed->first, password, "unnamed file");
      m_memory = std::move(unnamed->first);
      warn(why + ": it goes to an unnamed private file in " + unnamed->second + " for the run");
      return;
    }
    warn(why + ": it goes to a private temporary file for the run");
  } else if (where == Where::unnamed_file) {
    if (std::optional<std::pair<Fd, std::string>> unnamed = unnamed_file()) {
      hand_over_in(unnamed->first, password, "unnamed file");
      m_memory = std::move(unnamed->first);
      return;
    }
  }
  m_file.emplace(password);
}

PasswordHandover::Where PasswordHandover::available() {
  if (Fd(::memfd_create(k_memory_name, MFD_CLOEXEC))) return Where::in_memory;
  return unnamed_file() ? Where::unnamed_file : Where::in_file;
}

void remove_password_file_on_signal() {
  if (g_password_armed) ::unlink(g_password_path);
}

std::string PasswordHandover::path() const {
  if (m_memory) return "/dev/fd/" + std::to_string(k_password_fd_in_child);
  return m_file ? m_file->path().string() : std::string();
}

void PasswordHandover::remove() noexcept {
  m_memory.close();
  if (m_file) m_file->remove();
}

std::vector<std::string> playbook_environment() {
  if (std::getenv(k_unparsed_failed) != nullptr) return {};
  return {std::string(k_unparsed_failed) + "=true"};
}

int run_ansible_playbook(const Settings& settings, const fs::path& working_copy, const Programs& programs,
                         const std::string& inventory, const std::vector<std::string>& limit,
                         const std::vector<std::string>& roles, const std::vector<std::string>& skipped_roles,
                         const std::string& password, const std::vector<std::string>& extra,
                         const std::vector<int>& lock_fds, const PlaybookHooks& hooks) {
  const fs::path& clone_dir = working_copy;
  const fs::path& shown = settings.working_copy;
  // Absolute, so the check and the command name the same file.
  const fs::path playbook = clone_dir / "all.yml";
  std::error_code ec;
  if (!fs::exists(playbook, ec)) throw FatalStop("Playbook " + (shown / "all.yml").string() + " not found!");
  // An inventory Ansible cannot read fails the run, instead of a run on the
  // implicit localhost that skips every play and reports success; unless the
  // operator chose otherwise.
  const char* unparsed = std::getenv(k_unparsed_failed);
  const bool unparsed_fails = unparsed == nullptr || is_true(unparsed);
  // The name still goes to Ansible as chosen.
  if (!fs::exists(clone_dir / inventory, ec))
    warn("inventory " + inventory + " does not exist in " +
         settings.sources.with_setting(shown.string(), "CLONE_DIR") +
         (unparsed_fails ? ": the run fails, as Ansible parses no inventory" : ": Ansible will find no hosts in it"));
  // Most likely an accident of the repository's (whoever can push runs code
  // here anyway), but Ansible would read a file of the operator's as hosts.
  else if (real_path_within(clone_dir, clone_dir / inventory) == Containment::outside)
    warn("inventory " + inventory + " leads outside the working copy, to " +
         fs::canonical(clone_dir / inventory, ec).string() + ": Ansible reads it there");

  if (roles.empty())
    note(skipped_roles.empty() ? "no role ticked: every role of all.yml runs"
                               : "no role ticked: every role of all.yml runs but " + join(skipped_roles));
  for (const std::string& warning : role_tag_warnings(roles)) warn(warning);

  RunSignals signals;
  PasswordHandover password_handover(password);
  const std::vector<std::string> args =
      build_playbook_args(inventory, playbook, password_handover.path(), limit, roles, skipped_roles, extra);
  print_line(render_list(args));

  int status = 0;
  int ended_by = 0;         // the signal that ended the run
  bool started = false;     // whether the record was told of a start
  std::string start_error;  // why ansible-playbook never ran
  {
    SignalMaskScope block(run_signal_set());  // a waiting sigsuspend lets them through
    if (g_interrupted) {
      // An interrupt before the start counts as an interrupt of the run.
      status = k_run_status_interrupted;
    } else {
      ChildSpec spec;
      spec.argv = args;
      spec.program = programs.ansible_playbook;
      spec.working_dir = clone_dir.string();
      spec.capture_output = false;  // the operator's terminal
      spec.extra_env = playbook_environment();
      spec.extra_env.insert(spec.extra_env.end(), hooks.environment.begin(), hooks.environment.end());
      if (password_handover.descriptor() >= 0) spec.inherited_fds.push_back(password_handover.descriptor());
      // The playbook holds the lock too: one run per working copy even if the launcher is killed.
      spec.inherited_fds.insert(spec.inherited_fds.end(), lock_fds.begin(), lock_fds.end());
      // Ansible's workers, their tasks and whatever those start end with the run.
      spec.contained = true;
      std::optional<Child> child;
      if (hooks.started) hooks.started();
      started = true;
      try {
        child.emplace(spec);
      } catch (const Failure& e) {
        status = k_run_status_not_started;
        start_error = e.what();
      }
      if (child) {
        g_child_control = child->control_fd();
        g_child_pid = child->pid();
        const sigset_t waiting = block.waiting_mask();
        std::optional<ChildResult> result;
        while (!(result = child->wait_for(std::chrono::milliseconds(0))) && !g_interrupted) ::sigsuspend(&waiting);
        if (!result) {
          // The terminal's interrupt reached the run too (else it is passed
          // on); a short grace, then what is left is killed.
          child->end_run(SIGINT, k_interrupt_grace);
          result = child->wait();
        }
        g_child_pid = 0;
        g_child_control = -1;
        status = g_interrupted ? k_run_status_interrupted : result->shell_status();
        ended_by = g_interrupted ? SIGINT : result->signal;
        if (!result->started)
          start_error = result->start_error.starts_with(args[0] + ":") ? "cannot start " + result->start_error
                                                                       : result->start_error;
      }
    }
  }
  password_handover.remove();
  if (status != 0) print_line("not all jobs finished");
  if (!start_error.empty()) print_error(start_error);
  if (started && hooks.ended) hooks.ended(status, ended_by);
  return status;
}

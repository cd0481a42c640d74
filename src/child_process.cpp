#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "errors.hpp"
#include "fd.hpp"
#include "program_lookup.hpp"
#include "secret.hpp"

extern char** environ;

namespace {

// Signals the launcher may catch or ignore; the child starts with the
// default action for each, since an ignored disposition survives exec.
constexpr int k_reset_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD,
                                   SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGALRM, SIGUSR1, SIGUSR2};

// Signals the launcher was itself started with ignored (`nohup`, a script's
// background job): its children inherit that choice, as they would from a
// shell. Taken at static initialisation, before main changes anything.
const sigset_t k_ignored_at_start = [] {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_reset_signals) {
    struct sigaction current {};
    // An ignored SIGCHLD would break every child's own waiting: never kept.
    if (s != SIGCHLD && ::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&set, s);
  }
  return set;
}();

constexpr int k_poll_slice_ms = 100;  // how often a pipe held open by a grandchild is rechecked

std::string errno_text(int error) { return std::strerror(error); }

// Keeps a descriptor above the standard three, so the child's dup2 onto
// 0/1/2 never clobbers another descriptor it still needs.
Fd above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) throw Failure("cannot set up a child process: " + errno_text(errno));
  return moved;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The launcher's environment with `extra` added or replacing entries of the
// same name; a bare name in `extra` removes that variable. Entries are only
// viewed until kept, so no stray copy of a secret's value is left to free.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string_view> names;
  names.reserve(extra.size());
  for (const std::string& e : extra) names.push_back(name_of(e));
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    const std::string_view name = name_of(entry);
    bool replaced = false;
    for (std::string_view n : names) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const std::string& e : extra)
    if (e.find('=') != std::string::npos) env.push_back(e);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attributes and file actions, destroyed with it.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_attributes_ready = posix_spawnattr_init(&attributes) == 0;
    m_actions_ready = posix_spawn_file_actions_init(&actions) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (m_attributes_ready) posix_spawnattr_destroy(&attributes);
    if (m_actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
  bool ready() const { return m_attributes_ready && m_actions_ready; }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

 private:
  bool m_attributes_ready = false;
  bool m_actions_ready = false;
};

// Why changing to `dir` fails (0: it would not). posix_spawn gives one error
// for its chdir and its exec alike; the launcher has the child's credentials.
int directory_error(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string chdir_failure(const std::string& dir, int error) {
  return "cannot change to directory " + dir + ": " + errno_text(error);
}

ChildResult not_started(std::string reason) {
  ChildResult r;
  r.started = false;
  r.start_error = std::move(reason);
  return r;
}

// Why a child did not start, as its own chdir-then-exec order would have
// found it: the working directory first, then `error` for the program.
std::string start_failure(const std::string& name, const std::optional<std::string>& working_dir, int error) {
  const int chdir_error = working_dir ? directory_error(*working_dir) : 0;
  return chdir_error != 0 ? chdir_failure(*working_dir, chdir_error) : name + ": " + errno_text(error);
}

std::string start_failure(const ChildSpec& spec, int error) {
  return start_failure(spec.argv[0], spec.working_dir, error);
}

// A captured child's standard streams: input from /dev/null (also its
// stderr when that is discarded), output into a pipe the launcher reads.
struct CaptureStreams {
  Fd null_device;
  Fd output_read;
  Fd output_write;
};

CaptureStreams open_capture(const std::string& program) {
  CaptureStreams streams;
  streams.null_device = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!streams.null_device) throw Failure("cannot open /dev/null: " + errno_text(errno));
  streams.null_device = above_stdio(std::move(streams.null_device));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Failure("cannot start " + program + ": pipe: " + errno_text(errno));
  streams.output_read = above_stdio(Fd(out[0]));
  streams.output_write = above_stdio(Fd(out[1]));
  return streams;
}

// The child's signals, process group, directory and descriptors. No
// launcher handler runs in the child: it starts with every caught signal at
// its default action and nothing blocked. False when posix_spawn refuses a
// setting.
bool configure_spawn(SpawnSetup& setup, const ChildSpec& spec, const CaptureStreams& streams,
                     const std::vector<Fd>& inherited) {
  if (!setup.ready()) return false;
  bool ok = true;
  auto check = [&ok](int rc) { ok = ok && rc == 0; };
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : k_reset_signals)
    if (sigismember(&k_ignored_at_start, s) != 1) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) {
    // pgid = pid, set before the exec: the group exists once posix_spawn returns.
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&setup.attributes, 0));
  }
  check(posix_spawnattr_setflags(&setup.attributes, flags));
  if (spec.working_dir) check(posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir->c_str()));
  if (!streams.null_device && spec.stdin_fd >= 0 && !spec.contained)
    check(posix_spawn_file_actions_adddup2(&setup.actions, spec.stdin_fd, 0));
  if (streams.null_device) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, streams.null_device.get(), 0));
    check(posix_spawn_file_actions_adddup2(&setup.actions, streams.output_write.get(), 1));
    check(posix_spawn_file_actions_adddup2(&setup.actions, spec.discard_stderr ? 0 : 1, 2));
  }
  // The inherited descriptors at their fixed numbers; their copies lie above
  // those numbers, so no dup2 overwrites a source still to come.
  for (std::size_t i = 0; i < inherited.size(); ++i)
    check(posix_spawn_file_actions_adddup2(&setup.actions, inherited[i].get(), 3 + static_cast<int>(i)));
  // Nothing else the launcher holds (sockets, the lock, the password) leaks into the child.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3 + static_cast<int>(inherited.size())));
  return ok;
}

// Starts `program` with the spec's arguments and environment: posix_spawn's
// error (0 on success), the pid in `pid`. The environment copy, which may
// carry a token, is wiped before this returns.
int spawn(const std::string& program, const ChildSpec& spec, const SpawnSetup& setup, pid_t& pid) {
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec.extra_env);
  struct WipeEnvironment {
    std::vector<std::string>& entries;
    ~WipeEnvironment() {
      for (std::string& entry : entries) wipe_secret(entry);
    }
  } wipe_env{env};
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  // posix_spawn shares the launcher's memory until the exec instead of
  // copying its page tables, and reports a failed chdir or exec itself. No
  // shell fallback for scripts lacking "#!": posix_spawn, unlike execvp, has none.
  return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
}

// What the launcher tells a keeper: end the run with `signal` (0: none),
// after `grace_ms` kill what is left.
struct KeeperCommand {
  int signal;
  int grace_ms;
};
// What a keeper reports when the run is over: why the child did not start
// (0: it did), and how it ended.
struct KeeperReport {
  int start_error;
  int wait_status;
};

constexpr int k_stray_grace_ms = 2000;  // for what outlives the child, and after the launcher's death
constexpr int k_keeper_poll_ms = 10;    // how often an ending run is looked at again

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The parent of process `pid` from /proc/PID/stat; -1 when it is gone.
pid_t parent_of(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char text[512];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "PID (COMMAND) STATE PPID ...": the command may hold anything, even ")".
  const char* close = std::strrchr(text, ')');
  char state = 0;
  int parent = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Every process descending from this one, by their parents in /proc. The
// keeper is a subreaper: an orphan of the run becomes its child, so no
// process of the run falls out of this tree.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const pid_t parent = parent_of(entry->d_name);
      if (parent > 0) table.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), parent);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : table)
      if (std::find(found.begin(), found.end(), parent) != found.end() &&
          std::find(found.begin(), found.end(), pid) == found.end()) {
        found.push_back(pid);
        grew = true;
      }
  }
  found.erase(found.begin());
  return found;
}

void signal_run(int signal) {
  for (pid_t pid : descendants()) ::kill(pid, signal);
}

// Whether `signal` is waiting for the keeper, which blocks them all: then the
// launcher's process group had it, and so did every process of the run that
// is still in that group.
bool group_had(int signal) {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

void keep_awake(int) {}

// Closes every descriptor above 2 but those in `keep`.
void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned int from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned int>(fd) > from) ::close_range(from, static_cast<unsigned int>(fd) - 1, 0);
    from = static_cast<unsigned int>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The keeper's life, in the forked process, with every signal blocked: starts
// the child, waits, ends the run when told or orphaned, reaps every process
// of it, reports and exits. Never returns.
[[noreturn]] void keep_run(int control, pid_t child_or_error, bool started) {
  KeeperReport report{started ? 0 : static_cast<int>(child_or_error), 0};
  if (!started) {
    ::send(control, &report, sizeof report, MSG_NOSIGNAL);
    ::_exit(0);
  }
  const pid_t child = child_or_error;
  bool child_done = false;
  bool ending = false;
  long long deadline = 0;
  auto begin_end = [&](int signal, int grace_ms) {
    ending = true;
    deadline = monotonic_ms() + std::max(0, grace_ms);
    if (signal > 0 && signal != SIGKILL && !group_had(signal)) signal_run(signal);
  };
  sigset_t waiting;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGCHLD);
  while (true) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(-1, &status, WNOHANG)) > 0)
      if (done == child) {
        report.wait_status = status;
        child_done = true;
      }
    if (done < 0 && errno == ECHILD) break;  // the last process of the run is gone
    if (!ending && child_done) begin_end(SIGTERM, k_stray_grace_ms);  // the child has ended; strays have not
    const long long now = monotonic_ms();
    if (ending && now >= deadline) signal_run(SIGKILL);
    // What SIGKILL has not ended by then is out of reach (another user's, as
    // a become task's sudo): the keeper goes, and the launcher with it.
    if (ending && now >= deadline + k_stray_grace_ms) {
      if (!child_done) report.wait_status = SIGKILL;  // a child never reaped never finished
      break;
    }
    pollfd p{ending ? -1 : control, POLLIN, 0};
    const long long left =
        !ending ? -1 : now < deadline ? std::min<long long>(k_keeper_poll_ms, deadline - now) : k_keeper_poll_ms;
    timespec timeout{0, static_cast<long>(std::max(left, 1LL)) * 1000000L};
    const int ready = ::ppoll(&p, 1, ending ? &timeout : nullptr, &waiting);
    if (ready > 0 && !ending) {
      KeeperCommand command{};
      const ssize_t n = ::recv(control, &command, sizeof command, MSG_WAITALL);
      // Nothing to read: the launcher is gone, however it ended.
      if (n == static_cast<ssize_t>(sizeof command))
        begin_end(command.signal, command.grace_ms);
      else
        begin_end(SIGTERM, k_stray_grace_ms);
    }
  }
  ::send(control, &report, sizeof report, MSG_NOSIGNAL);
  ::_exit(0);
}

// Forks the keeper of a contained child, which starts the child: the
// keeper's pid, and the launcher's end of their socket in `control`.
pid_t start_keeper(const std::string& program, const ChildSpec& spec, const SpawnSetup& setup,
                   CaptureStreams& streams, const std::vector<Fd>& inherited, Fd& control) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw Failure("cannot start " + spec.argv[0] + ": socketpair: " + errno_text(errno));
  Fd ours(ends[0]);
  Fd keepers(ends[1]);
  // The keeper starts with every signal blocked, so no handler of the
  // launcher's ever runs in it, and a signal for the group stays pending.
  sigset_t all;
  sigfillset(&all);
  sigset_t saved;
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    ours.close();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    struct sigaction wake {};
    wake.sa_handler = keep_awake;
    sigfillset(&wake.sa_mask);
    ::sigaction(SIGCHLD, &wake, nullptr);
    pid_t child = -1;
    const int error = spawn(program, spec, setup, child);
    streams.null_device.close();
    streams.output_write.close();
    std::vector<int> keep{keepers.get()};
    for (const Fd& fd : inherited) keep.push_back(fd.get());
    close_all_but(keep);
    keep_run(keepers.get(), error == 0 ? child : error, error == 0);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (keeper < 0) throw Failure("cannot start " + spec.argv[0] + ": " + errno_text(fork_error));
  control = std::move(ours);
  return keeper;
}

ChildResult result_from(int wait_status) {
  ChildResult r;
  r.started = true;
  if (WIFEXITED(wait_status)) {
    r.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    r.signal = WTERMSIG(wait_status);
  }
  return r;
}

}  // namespace

int ChildResult::shell_status() const {
  if (!started) return 127;
  if (signal != 0) return 128 + signal;
  return exit_status;
}

Child::Child(const ChildSpec& spec) {
  if (spec.argv.empty()) throw Failure("cannot start a child process: empty argument list");
  // Resolved in the launcher, before the child changes directory.
  const std::optional<std::string> program = find_program(spec.program.empty() ? spec.argv[0] : spec.program);
  if (!program) {
    m_result = not_started(start_failure(spec, ENOENT));
    return;
  }
  CaptureStreams streams;
  if (spec.capture_output) streams = open_capture(spec.argv[0]);
  // Copies of the inherited descriptors above every number the child gives
  // them (close-on-exec: only the child's dup2 keeps them).
  std::vector<Fd> inherited;
  const int first_free = 3 + static_cast<int>(spec.inherited_fds.size());
  for (int fd : spec.inherited_fds) {
    inherited.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!inherited.back()) throw Failure("cannot pass a descriptor to " + spec.argv[0] + ": " + errno_text(errno));
  }
  SpawnSetup setup;
  if (!configure_spawn(setup, spec, streams, inherited))
    throw Failure("cannot start " + spec.argv[0] + ": cannot prepare posix_spawn");
  pid_t pid = -1;
  int error = 0;
  if (spec.contained) {
    pid = start_keeper(*program, spec, setup, streams, inherited, m_control);
    m_name = spec.argv[0];
    m_working_dir = spec.working_dir;
  } else {
    error = spawn(*program, spec, setup, pid);
  }
  // The child's ends are the child's now.
  streams.null_device.close();
  streams.output_write.close();
  if (error == EAGAIN) throw Failure("cannot start " + spec.argv[0] + ": " + errno_text(error));
  if (error != 0) {
    m_result = not_started(start_failure(spec, error));
    return;
  }
  m_pid = pid;
  m_output_fd = std::move(streams.output_read);
  m_output_limit = spec.output_limit;
  m_own_group = spec.own_process_group;
  if (m_output_fd) ::fcntl(m_output_fd.get(), F_SETFL, ::fcntl(m_output_fd.get(), F_GETFL) | O_NONBLOCK);
}

Child::~Child() {
  if (m_pid > 0 && !m_result && m_control) {
    end_run(SIGKILL, std::chrono::milliseconds(0));
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (m_pid > 0 && !m_result) {
    ::kill(m_pid, SIGKILL);
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::kill(int signal) {
  if (m_control)
    end_run(signal, std::chrono::milliseconds(0));
  else if (m_pid > 0 && !m_result)
    ::kill(m_pid, signal);
}

void Child::end_run(int signal, std::chrono::milliseconds grace) {
  if (!m_control) return kill(signal);
  if (m_pid <= 0 || m_result) return;
  const KeeperCommand command{signal, static_cast<int>(grace.count())};
  ::send(m_control.get(), &command, sizeof command, MSG_NOSIGNAL);
}

void end_contained_child(pid_t keeper, int control_fd, int signal, int grace_ms) {
  if (keeper <= 0) return;
  const KeeperCommand command{signal, grace_ms};
  ::send(control_fd, &command, sizeof command, MSG_NOSIGNAL);
  // The keeper ends once the last process of the run has.
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Child::kill_group(int signal) {
  if (m_pid <= 0 || m_result) return;
  // Git's helpers (git-remote-https) share its group and would outlive it alone.
  m_own_group ? ::killpg(m_pid, signal) : ::kill(m_pid, signal);
}

bool Child::read_available() {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(m_output_fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      m_output.append(buffer, static_cast<size_t>(n));
      // Trimmed in steps, so a chatty child costs linear time and bounded memory.
      if (m_output_limit > 0 && m_output.size() > 2 * m_output_limit)
        m_output.erase(0, m_output.size() - m_output_limit);
      continue;
    }
    if (n == 0) {
      m_output_fd.close();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    m_output_fd.close();
    return true;
  }
}

ChildResult Child::finish(int wait_status) {
  if (m_output_fd) read_available();  // what the child wrote before it ended
  m_output_fd.close();
  if (m_output_limit > 0 && m_output.size() > m_output_limit) m_output.erase(0, m_output.size() - m_output_limit);
  if (m_control) {
    // The keeper's report, written before it exited; none when something
    // else killed it, and then its own end is the run's.
    KeeperReport report{};
    const ssize_t n = ::recv(m_control.get(), &report, sizeof report, MSG_WAITALL | MSG_DONTWAIT);
    m_control.close();
    if (n == static_cast<ssize_t>(sizeof report)) {
      if (report.start_error != 0) {
        m_result = not_started(start_failure(m_name, m_working_dir, report.start_error));
        m_output.clear();
        return *m_result;
      }
      wait_status = report.wait_status;
    }
  }
  ChildResult r = result_from(wait_status);
  r.output = std::move(m_output);
  m_output.clear();
  m_result = r;
  return r;
}

std::optional<ChildResult> Child::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                              bool interruptible) {
  if (m_result) return m_result;
  if (m_pid <= 0) throw Failure("no child to wait for");
  using Clock = std::chrono::steady_clock;
  auto remaining_ms = [&]() -> int {
    if (!deadline) return k_poll_slice_ms;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, k_poll_slice_ms)));
  };
  while (true) {
    int status;
    if (m_output_fd) {
      pollfd p{m_output_fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms());
      if (ready < 0) {
        if (errno != EINTR) throw Failure("waiting for a child process: " + errno_text(errno));
        if (interruptible) return std::nullopt;
        continue;
      }
      if (ready > 0 && read_available()) continue;  // end of output: the child is ending
      // Output may stay open in a grandchild; the child's own end decides.
      const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) return finish(status);
      if (done < 0 && errno != EINTR) throw Failure("waiting for a child process: " + errno_text(errno));
    } else if (!deadline) {
      const pid_t done = ::waitpid(m_pid, &status, 0);
      if (done == m_pid) return finish(status);
      if (errno != EINTR) throw Failure("waiting for a child process: " + errno_text(errno));
      if (interruptible) return std::nullopt;
      continue;
    } else {
      const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) return finish(status);
      if (done < 0 && errno != EINTR) throw Failure("waiting for a child process: " + errno_text(errno));
      const int slice = std::min(remaining_ms(), 5);
      if (slice > 0) {
        const timespec pause{0, static_cast<long>(slice) * 1000000L};
        ::nanosleep(&pause, nullptr);
      }
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
  }
}

std::optional<ChildResult> Child::wait(bool interruptible) { return wait_until(std::nullopt, interruptible); }

std::optional<ChildResult> Child::wait_for(std::chrono::milliseconds limit) {
  return wait_until(std::chrono::steady_clock::now() + limit, false);
}

ChildResult run_child(const ChildSpec& spec) {
  Child child(spec);
  return *child.wait();
}

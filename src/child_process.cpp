#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "console.hpp"
#include "program_lookup.hpp"

extern char** environ;

namespace {

// What the child reports through the exec-error pipe before it gives up.
enum class StartStage : int { chdir = 1, exec = 2 };
struct StartReport {
  int stage;
  int error;
};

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

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Keeps a descriptor above the standard three, so the child's dup2 onto
// 0/1/2 never clobbers another descriptor it still needs.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  if (moved < 0) throw Failure("cannot set up a child process: " + errno_text(error));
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

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void report_and_exit(int fd, StartStage stage, int error) {
  const StartReport report{static_cast<int>(stage), error};
  ssize_t ignored = ::write(fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

struct ExecPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string>* candidates;
  const char* working_dir;  // null: stay
  int stdin_fd;             // -1: inherit all three streams
  int output_fd;
  bool discard_stderr;      // stderr to stdin_fd (/dev/null, opened read-write)
  int report_fd;
  long max_fd;
  bool own_group;
};

[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (plan.own_group) ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : k_reset_signals)
    if (sigismember(&k_ignored_at_start, s) != 1) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.stdin_fd >= 0) {
    if (!move_to(plan.stdin_fd, 0) || !move_to(plan.output_fd, 1) || ::dup2(plan.discard_stderr ? 0 : 1, 2) != 2)
      report_and_exit(plan.report_fd, StartStage::exec, errno);
  }
  // Nothing the launcher holds (sockets, the password file) leaks into the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3; fd < plan.max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0)
    report_and_exit(plan.report_fd, StartStage::chdir, errno);

  // No shell fallback for scripts lacking "#!".
  int error = ENOENT;
  bool denied = false;
  for (std::string& candidate : *plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG && error != ELOOP) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP)) error = EACCES;
  report_and_exit(plan.report_fd, StartStage::exec, error);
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

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec.extra_env);
  // Resolved in the launcher, before the child changes directory.
  std::vector<std::string> candidates;
  if (const std::optional<std::string> program = find_program(spec.argv[0])) candidates.push_back(*program);
  ExecPlan plan{pointers(args), pointers(env), &candidates,
                spec.working_dir ? spec.working_dir->c_str() : nullptr, -1, -1, spec.discard_stderr, -1,
                std::max(::sysconf(_SC_OPEN_MAX), 1024L), spec.own_process_group};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Failure("cannot start " + spec.argv[0] + ": pipe: " + errno_text(errno));
  int report_read = report[0];
  int report_write = report[1];
  int stdin_fd = -1;
  int out_read = -1;
  int out_write = -1;
  auto close_all = [&] {
    close_fd(report_read);
    close_fd(report_write);
    close_fd(stdin_fd);
    close_fd(out_read);
    close_fd(out_write);
  };
  try {
    report_read = above_stdio(report_read);
    report_write = above_stdio(report_write);
    if (spec.capture_output) {
      stdin_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (stdin_fd < 0) throw Failure("cannot open /dev/null: " + errno_text(errno));
      stdin_fd = above_stdio(stdin_fd);
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) throw Failure("cannot start " + spec.argv[0] + ": pipe: " + errno_text(errno));
      out_read = out[0];
      out_write = out[1];
      out_read = above_stdio(out_read);
      out_write = above_stdio(out_write);
    }
  } catch (...) {
    close_all();
    throw;
  }
  plan.stdin_fd = stdin_fd;
  plan.output_fd = out_write;
  plan.report_fd = report_write;

  // Signals stay blocked across fork so that no launcher handler (one that
  // removes the password file, say) ever runs in the child.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  const int fork_error = errno;
  // Both sides set the group, so it exists before either goes on.
  if (pid > 0 && spec.own_process_group) ::setpgid(pid, pid);
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  for (std::string& entry : env) wipe_secret(entry);  // extra entries may carry a token
  close_fd(report_write);
  close_fd(stdin_fd);
  close_fd(out_write);
  if (pid < 0) {
    close_all();
    throw Failure("cannot start " + spec.argv[0] + ": fork: " + errno_text(fork_error));
  }
  m_pid = pid;
  m_output_fd = out_read;
  m_output_limit = spec.output_limit;
  if (m_output_fd >= 0) ::fcntl(m_output_fd, F_SETFL, ::fcntl(m_output_fd, F_GETFL) | O_NONBLOCK);

  // The pipe closes on a successful exec; otherwise it carries the reason.
  StartReport r{};
  ssize_t n;
  do {
    n = ::read(report_read, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  close_fd(report_read);
  if (n == static_cast<ssize_t>(sizeof r)) {
    if (r.stage == static_cast<int>(StartStage::chdir)) {
      m_start_error = "cannot change to directory " + *spec.working_dir + ": " + errno_text(r.error);
    } else {
      m_start_error = spec.argv[0] + ": " + errno_text(r.error);
    }
  }
}

Child::~Child() {
  if (m_pid > 0 && !m_result) {
    ::kill(m_pid, SIGKILL);
    int status;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(m_output_fd);
}

void Child::kill(int signal) {
  if (m_pid > 0 && !m_result) ::kill(m_pid, signal);
}

void Child::kill_tree(int signal) {
  if (m_pid <= 0 || m_result) return;
  // Parent links from /proc; collected before any signal, since a killed
  // process's children are handed to another parent at once.
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
      const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      const ssize_t n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (n <= 0) continue;
      text[n] = '\0';
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const char* close_paren = std::strrchr(text, ')');
      if (close_paren == nullptr) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(close_paren + 1, " %c %ld", &state, &parent) == 2)
        links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{m_pid};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : links)
      if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, signal);
}

bool Child::read_available() {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(m_output_fd, buffer, sizeof buffer);
    if (n > 0) {
      m_output.append(buffer, static_cast<size_t>(n));
      // Trimmed in steps, so a chatty child costs linear time and bounded memory.
      if (m_output_limit > 0 && m_output.size() > 2 * m_output_limit)
        m_output.erase(0, m_output.size() - m_output_limit);
      continue;
    }
    if (n == 0) {
      close_fd(m_output_fd);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    close_fd(m_output_fd);
    return true;
  }
}

ChildResult Child::finish(int wait_status) {
  if (m_output_fd >= 0) read_available();  // what the child wrote before it ended
  close_fd(m_output_fd);
  if (m_output_limit > 0 && m_output.size() > m_output_limit) m_output.erase(0, m_output.size() - m_output_limit);
  ChildResult r = result_from(wait_status);
  if (!m_start_error.empty()) {
    r.started = false;
    r.start_error = m_start_error;
    r.exit_status = -1;
    r.signal = 0;
  }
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
    if (m_output_fd >= 0) {
      pollfd p{m_output_fd, POLLIN, 0};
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

#pragma once
// Starts child processes from an argument vector (never through a shell).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"

struct ChildSpec {
  std::vector<std::string> argv;             // argv[0] names the program in diagnostics
  std::vector<std::string> extra_env;        // "NAME=VALUE", added to (or replacing in) the launcher's environment for this child only;
                                             // a bare "NAME" leaves that variable out of the child's environment
  std::optional<std::string> working_dir;    // the launcher's own when unset
  bool capture_output = true;                // stdin from /dev/null, stdout+stderr captured;
                                             // false: the child inherits all three streams
  int stdin_fd = -1;                         // without capture_output, not contained: the child's
                                             // standard input (-1: the launcher's own)
  bool discard_stderr = false;               // with capture_output: stderr to /dev/null, stdout alone captured
  std::size_t output_limit = 0;              // keep only the last this many bytes of the output (0: all)
  bool own_process_group = false;            // the child leads a new process group (pgid = pid), so it
                                             // and every helper it starts can be ended together
  std::string program{};                     // the file to run, found beforehand (Programs); empty:
                                             // argv[0], found with find_program() as the child starts
  std::vector<int> inherited_fds{};          // descriptors the child keeps, as 3, 4, ... in this order;
                                             // every other one above 2 is closed in the child
  bool contained = false;                    // started by a keeper process (see below) that ends every
                                             // process the child starts, in any group or session, with it
};

struct ChildResult {
  bool started = false;       // false: exec failed (start_error says why)
  std::string start_error;    // "ansible-playbook: No such file or directory"
  int exit_status = -1;       // when it exited
  int signal = 0;             // when a signal ended it
  std::string output;         // captured stdout and stderr, interleaved as written
  // 0 on success; the exit status; 128+signal; 127 when it never started.
  int shell_status() const;
};

// A contained child is started by a keeper: a process of the launcher's own,
// forked, that stays in the launcher's process group (so the terminal's
// signals and the child's dialogue with the operator are as without it), is
// the child subreaper of everything the child starts (orphans, daemons and
// new sessions included), and holds the inherited descriptors (the lock)
// until the last of those processes has ended. It ends them all when told
// (end_run), when the child itself has ended (strays get SIGTERM and two
// seconds), and when the launcher dies in any way, even by SIGKILL: the
// keeper sees its end of their socket close, and then sends SIGTERM, gives two
// seconds and kills what is left. pid() is the keeper's; the result of
// wait() is the child's.
//
// A started child that the caller must wait for. Unless the spec asks for a
// group of its own, it stays in the launcher's process group (a terminal's
// interrupt reaches both). It starts with the default
// action for the common signals and nothing blocked, and inherits no
// descriptor beyond the three standard ones and the spec's inherited_fds.
class Child {
 public:
  // Throws Failure when no process can be made (pipe, process limit). A
  // program not found, a failed chdir or exec is not thrown: it shows in the
  // result of wait(), and pid() stays -1.
  explicit Child(const ChildSpec& spec);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (SIGKILL) and reaps a child still running

  pid_t pid() const { return m_pid; }
  // Blocks until the child ends, retrying on EINTR unless `interruptible`
  // is set, in which case it returns nullopt when a signal interrupts it.
  std::optional<ChildResult> wait(bool interruptible = false);
  // Waits at most `limit`; nullopt if it is still running.
  std::optional<ChildResult> wait_for(std::chrono::milliseconds limit);
  // A contained child: the whole run (end_run with no grace); else the child alone.
  void kill(int signal);
  // A contained child: sends `signal` to every process of the run (unless
  // the launcher's process group already had it, from the terminal or a
  // group kill: it is not sent twice), gives them `grace`, then kills what is
  // left. wait() then returns once the last has ended. Else as kill().
  void end_run(int signal, std::chrono::milliseconds grace);
  // The launcher's end of the keeper's socket (-1 when not contained), for
  // end_contained_child in a signal handler.
  int control_fd() const { return m_control.get(); }
  // Sends `signal` to the child's process group when the spec gave it one
  // (so to every helper it started), else to the child alone.
  void kill_group(int signal);

 private:
  pid_t m_pid = -1;
  Fd m_output_fd;  // read end of the capture pipe, non-blocking
  std::string m_output;
  std::size_t m_output_limit = 0;
  bool m_own_group = false;
  std::optional<ChildResult> m_result;  // once reaped
  Fd m_control;                         // a contained child's keeper: commands out, the child's end back
  std::string m_name;                   // argv[0], and the directory, for a contained child's start error
  std::optional<std::string> m_working_dir;
  bool read_available();  // true at end of output
  std::optional<ChildResult> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                        bool interruptible);
  ChildResult finish(int wait_status);
};

// For signal handlers: tells the keeper `keeper` (with its socket
// `control_fd`) to end the run as end_run() does, and waits for it to have
// done so. Async-signal-safe.
void end_contained_child(pid_t keeper, int control_fd, int signal, int grace_ms);

// Starts, captures and waits.
ChildResult run_child(const ChildSpec& spec);

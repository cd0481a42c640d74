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
  bool discard_stderr = false;               // with capture_output: stderr to /dev/null, stdout alone captured
  std::size_t output_limit = 0;              // keep only the last this many bytes of the output (0: all)
  bool own_process_group = false;            // the child leads a new process group (pgid = pid), so it
                                             // and every helper it starts can be ended together
  std::string program{};                     // the file to run, found beforehand (Programs); empty:
                                             // argv[0], found with find_program() as the child starts
  std::vector<int> inherited_fds{};          // descriptors the child keeps, as 3, 4, ... in this order;
                                             // every other one above 2 is closed in the child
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
  void kill(int signal);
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
  bool read_available();  // true at end of output
  std::optional<ChildResult> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                        bool interruptible);
  ChildResult finish(int wait_status);
};

// Starts, captures and waits.
ChildResult run_child(const ChildSpec& spec);

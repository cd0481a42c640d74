/*
 * Shows an open file through a pager child reading it as standard input, or copies it straight to
 * standard output. The pager's pid is shared with the signal path through one global, set while
 * terminating signals are blocked and cleared after the wait.
 */
#include "pager.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "child_process.hpp"
#include "errors.hpp"
#include "file_io.hpp"
#include "signals.hpp"

namespace {

volatile sig_atomic_t g_pager = 0;  // the running pager's pid, for the signal path

// The check matters: kill with pid 0 would signal the launcher's own process group.
void end_pager(int signal) {
  if (g_pager > 0) ::kill(static_cast<pid_t>(g_pager), signal);
}

int write_plainly(int fd, const std::string& name) {
  if (!copy_all(fd, STDOUT_FILENO)) throw Failure("cannot show " + name + ": " + std::strerror(errno));
  return 0;
}

}  // namespace

std::vector<std::string> pager_command(std::string_view value) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t start = value.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // For the last word find_first_of gives npos, which the size caps: in "less -R" the second
    // word runs from 5 to 7.
    const std::size_t end = std::min(value.find_first_of(" \t", start), value.size());
    words.emplace_back(value.substr(start, end - start));
    at = end;
  }
  return words;
}

int show_file(int fd, const std::string& name) {
  if (::isatty(STDOUT_FILENO) != 1) return write_plainly(fd, name);
  const char* pager = ::getenv("PAGER");
  ChildSpec spec;
  spec.argv = pager_command(pager ? pager : "");
  // Remembered because only the default pager may fall back to plain output.
  const bool chosen = !spec.argv.empty();
  if (!chosen) {
    spec.argv = {"less"};
    if (!::getenv("LESS")) spec.extra_env = {"LESS=FRX"};
  }
  spec.capture_output = false;
  spec.stdin_fd = fd;
  const SignalDisposition interrupt(SIGINT, ignoring_action(), SignalDisposition::IfIgnored::keep);
  const SignalDisposition quit(SIGQUIT, ignoring_action(), SignalDisposition::IfIgnored::keep);
  const TerminationScope terminating(end_pager, {SIGINT, SIGQUIT});
  // No terminating signal may find the pager started but not yet known to end_pager.
  SignalMaskScope hold(terminating_signal_set());
  Child child(spec);
  g_pager = child.pid();
  hold.release();
  const std::optional<ChildResult> result = child.wait();
  // Once the child is reaped its pid may be given to another process.
  g_pager = 0;
  if (!result->started) {
    // The pager never ran, so nothing has been read from the file yet.
    if (!chosen) return write_plainly(fd, name);
    throw Failure("cannot start the pager (PAGER): " + result->start_error);
  }
  return result->shell_status();
}

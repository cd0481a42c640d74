#include "signals.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace {

constexpr int k_poll_ms = 10;

// The cleanups of the scopes in force, outermost first. Changed only with
// every terminating signal blocked, so a handler sees a whole stack.
SignalCleanup volatile g_cleanups[k_max_nested_scopes] = {};
volatile sig_atomic_t g_depth = 0;

extern "C" void on_terminating_signal(int signal) {
  for (int i = g_depth - 1; i >= 0; --i)
    if (const SignalCleanup cleanup = g_cleanups[i]) cleanup(signal);
  end_by_signal(signal);
}

}  // namespace

const std::vector<int>& terminating_signals() {
  static const std::vector<int> k_signals = [] {
    std::vector<int> out = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                            SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
    // glibc settles SIGRTMIN at run time, so the real-time signals cannot stand in the list above
    // as constants.
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
  }();
  return k_signals;
}

sigset_t terminating_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : terminating_signals()) sigaddset(&set, s);
  return set;
}

SignalDisposition::SignalDisposition(int signal, const struct sigaction& action, IfIgnored if_ignored)
    : m_signal(signal) {
  if (::sigaction(signal, nullptr, &m_saved) != 0) {
    m_signal = 0;  // not a signal we may touch: nothing to put back
    return;
  }
  // With `keep`, a signal that is already ignored, as under nohup, stays ignored.
  if (!(if_ignored == IfIgnored::keep && m_saved.sa_handler == SIG_IGN))
    m_set = ::sigaction(signal, &action, nullptr) == 0;
  if (!m_set) m_signal = 0;  // unchanged: nothing to put back
}

SignalDisposition::SignalDisposition(int signal) : m_signal(signal) {
  if (::sigaction(signal, nullptr, &m_saved) != 0) m_signal = 0;
}

SignalDisposition::SignalDisposition(SignalDisposition&& other) noexcept
    : m_signal(other.m_signal), m_set(other.m_set), m_saved(other.m_saved) {
  // Only one of the two objects may put the old action back.
  other.m_signal = 0;
}

SignalDisposition::~SignalDisposition() {
  if (m_signal != 0) ::sigaction(m_signal, &m_saved, nullptr);
}

struct sigaction ignoring_action() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ignore;
}

TerminationScope::TerminationScope(SignalCleanup cleanup, std::initializer_list<int> leave_alone) {
  // Held back while the cleanup and the dispositions change together.
  const SignalMaskScope hold(terminating_signal_set());
  if (g_depth >= k_max_nested_scopes) throw std::logic_error("termination scopes nested too deep");
  struct sigaction action {};
  action.sa_handler = on_terminating_signal;
  action.sa_mask = terminating_signal_set();
  action.sa_flags = SA_RESTART;
  m_handled.reserve(terminating_signals().size());
  for (int s : terminating_signals()) {
    bool skip = false;
    for (int l : leave_alone) skip = skip || l == s;
    if (skip) continue;
    SignalDisposition handled(s, action, SignalDisposition::IfIgnored::keep);
    if (handled.is_set()) m_handled.push_back(std::move(handled));
  }
  g_cleanups[g_depth] = cleanup;
  g_depth = g_depth + 1;
}

TerminationScope::~TerminationScope() {
  const SignalMaskScope hold(terminating_signal_set());
  while (!m_handled.empty()) m_handled.pop_back();  // the reverse of setting
  g_depth = g_depth - 1;
  g_cleanups[g_depth] = nullptr;
}

SignalMaskScope::SignalMaskScope(const sigset_t& signals) : m_blocked(signals) {
  ::pthread_sigmask(SIG_BLOCK, &m_blocked, &m_saved);
}

void SignalMaskScope::release() noexcept {
  // Restores the whole earlier mask, so a signal that was blocked before this scope stays blocked.
  // A second call does nothing.
  if (m_held) ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  m_held = false;
}

sigset_t SignalMaskScope::waiting_mask() const {
  // Starts from the earlier mask and lets this scope's signals through, even those the earlier
  // mask held back.
  sigset_t set = m_saved;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&m_blocked, s) == 1) sigdelset(&set, s);
  return set;
}

void end_child(pid_t pid, int signal, int grace_ms, bool group) {
  // Zero and negative ids mean groups or many processes to kill, not one child.
  if (pid <= 0) return;
  auto send = [&](int s) { group ? ::killpg(pid, s) : ::kill(pid, s); };
  pid_t r;
  while ((r = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return;  // reaped already: the pid may belong to someone else by now
  if (r == 0) {
    send(signal);
    bool gone = false;
    // The grace is spent in steps of 10 ms: 25 gives three waits, and 0 goes straight to SIGKILL.
    for (int waited = 0; !gone && waited < grace_ms; waited += k_poll_ms) {
      ::poll(nullptr, 0, k_poll_ms);
      r = ::waitpid(pid, nullptr, WNOHANG);
      // An error other than EINTR means there is no child left to wait for, so no further signal
      // is sent to that pid here.
      gone = r == pid || (r < 0 && errno != EINTR);
    }
    if (!gone) {
      send(SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The group keeps its id while any member lives, so this reaches only ours.
  if (group) ::killpg(pid, SIGKILL);
}

// Ends by the signal itself and not by an exit code, so that the parent sees the true cause in the
// wait status.
void end_by_signal(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  // Inside its own handler the signal is blocked, and raise would only leave it pending.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached for a signal whose default action ends the process
}

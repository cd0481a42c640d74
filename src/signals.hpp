#pragma once
// The signals that end the launcher from outside, and what each stage does
// when one arrives. The dialogs give the terminal back, the Git sync ends Git
// and its helpers, the playbook run removes the password file and hands the
// signal on to ansible-playbook; then the launcher ends by that same signal
// with its default action, so whoever sent it sees it.

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>
#include <vector>

// Every signal whose default action ends the process and that comes from
// outside it (another process, the terminal, a timer or a resource limit):
// SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
// SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR and the
// real-time signals. The faults of the launcher's own code (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP) are not among them.
const std::vector<int>& terminating_signals();
sigset_t terminating_signal_set();

// Sets one signal's disposition while it lives; the one from before comes
// back when it ends. With `if_ignored` = keep, a signal that is ignored now
// (the launcher was started so, `nohup`) stays ignored and nothing is set.
// Scopes that set several signals declare one of these per signal, so the
// dispositions come back in the reverse order of setting.
class SignalDisposition {
 public:
  enum class IfIgnored { replace, keep };
  SignalDisposition(int signal, const struct sigaction& action, IfIgnored if_ignored = IfIgnored::replace);
  // Only notes the disposition in force, for a signal that someone else may
  // set meanwhile (a library's own handler); it is put back at the end.
  explicit SignalDisposition(int signal);
  ~SignalDisposition();
  SignalDisposition(SignalDisposition&& other) noexcept;
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;
  SignalDisposition& operator=(SignalDisposition&&) = delete;

  // Whether `action` was set (false: kept ignored, or the system refused it).
  bool is_set() const { return m_set; }

 private:
  int m_signal = 0;  // 0 once moved from
  bool m_set = false;
  struct sigaction m_saved {};
};

// The action that ignores a signal.
struct sigaction ignoring_action();

// What a stage does on a terminating signal before the launcher ends by it.
// It runs in a signal handler: async-signal-safe calls only.
using SignalCleanup = void (*)(int signal);

// While it lives, each terminating signal runs `cleanup` and then ends the
// launcher by that signal. Left as they are: the signals in `leave_alone`
// (a stage's own handling) and those the launcher was started with ignored
// (`nohup`), which stay ignored. The handler runs with every terminating
// signal blocked, so a second one waits for the first to finish.
//
// Scopes nest, strictly inside one another, at most k_max_nested_scopes
// deep: their cleanups form a stack, and the handler runs every cleanup in
// force, the innermost first, then outward, before the launcher ends. When
// an inner scope ends, the outer cleanups and dispositions are in force as
// before it. Throws std::logic_error when the stack is full.
inline constexpr int k_max_nested_scopes = 8;
class TerminationScope {
 public:
  explicit TerminationScope(SignalCleanup cleanup, std::initializer_list<int> leave_alone = {});
  ~TerminationScope();
  TerminationScope(const TerminationScope&) = delete;
  TerminationScope& operator=(const TerminationScope&) = delete;

 private:
  std::vector<SignalDisposition> m_handled;
};

// Blocks `signals` while it lives, or until release(); the mask from before
// comes back then. Holding a signal back keeps it from arriving between two
// steps that belong together (starting a child and recording its pid, say);
// it is delivered as soon as the mask is restored.
class SignalMaskScope {
 public:
  explicit SignalMaskScope(const sigset_t& signals);
  ~SignalMaskScope() { release(); }
  SignalMaskScope(const SignalMaskScope&) = delete;
  SignalMaskScope& operator=(const SignalMaskScope&) = delete;
  void release() noexcept;
  // The mask from before with the blocked signals let through: the mask to
  // wait with in sigsuspend.
  sigset_t waiting_mask() const;

 private:
  sigset_t m_blocked;
  sigset_t m_saved;
  bool m_held = true;
};

// For cleanups: unless it has already been reaped, sends `signal` to child
// `pid` (to its whole process group when `group`), waits at most `grace_ms`
// for it to end, then kills it (SIGKILL) and reaps it. With `group`, what is
// left of the group (helpers the child started) is killed at the end.
// Async-signal-safe.
void end_child(pid_t pid, int signal, int grace_ms, bool group);

// Ends the launcher by `signal` with its default action, now.
// Async-signal-safe.
[[noreturn]] void end_by_signal(int signal);

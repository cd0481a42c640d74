/*
 * Exercises the signal scopes against the real process state: the tests raise actual signals and
 * read the mask and dispositions back from the system. The mask and disposition tests run in the
 * test process itself, share SIGUSR2, and undo their changes at the end. The nesting test expects
 * the signal to be fatal, so each case runs in a forked child, whose cleanups report through a
 * pipe while the parent reads the text and the signal that ended the child.
 */
#include "signals.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

volatile sig_atomic_t g_delivered = 0;
void count(int) { g_delivered = g_delivered + 1; }

bool blocked_now(int signal) {
  // With a null new set the call changes nothing and only reports the mask in force.
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}

TEST(SignalMaskScope, HoldsASignalUntilReleasedAndRestoresTheEarlierMask) {
  struct sigaction action {}, saved {};
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved), 0);
  g_delivered = 0;
  sigset_t usr1;  // blocked before the scope, and still blocked after it
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  {
    SignalMaskScope hold(usr2);
    ::raise(SIGUSR2);
    // Raised while blocked, the signal stays pending, so the handler has not run yet.
    EXPECT_EQ(g_delivered, 0);
    const sigset_t waiting = hold.waiting_mask();
    EXPECT_EQ(sigismember(&waiting, SIGUSR2), 0) << "the wait lets the held signal through";
    EXPECT_EQ(sigismember(&waiting, SIGUSR1), 1) << "and keeps what was blocked before";
    hold.release();
    // Unblocking delivers the pending signal before the mask call returns, so the count can be
    // checked without waiting.
    EXPECT_EQ(g_delivered, 1);
    EXPECT_FALSE(blocked_now(SIGUSR2));
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  }  // released once: the end of the scope must not undo the mask set since
  EXPECT_TRUE(blocked_now(SIGUSR1));
  EXPECT_TRUE(blocked_now(SIGUSR2));
  sigset_t both = usr1;
  sigaddset(&both, SIGUSR2);
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  ::sigaction(SIGUSR2, &saved, nullptr);
}

void other(int) {}

struct sigaction handled_by(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

void (*handler_now(int signal))(int) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

TEST(SignalDisposition, PutsBackWhatWasThereInReverseAndKeepsAnIgnoredSignalIgnored) {
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &saved), 0);
  {
    SignalDisposition outer(SIGUSR2, handled_by(count));
    {
      // The type has no default constructor and no assignment; an optional lets the moved-to
      // object be built late and outlive `inner`.
      std::optional<SignalDisposition> holder;
      {
        SignalDisposition inner(SIGUSR2, handled_by(other));
        holder.emplace(std::move(inner));
      }
      EXPECT_EQ(handler_now(SIGUSR2), &other) << "a moved-from one puts nothing back";
    }
    EXPECT_EQ(handler_now(SIGUSR2), &count) << "the inner one gives back the outer one's handler";
    {
      // These three end in reverse order: `replaced` gives back SIG_IGN, `kept` set nothing and so
      // restores nothing, and `ignore` gives back `count`, which is checked after the block.
      SignalDisposition ignore(SIGUSR2, ignoring_action());
      SignalDisposition kept(SIGUSR2, handled_by(other), SignalDisposition::IfIgnored::keep);
      EXPECT_FALSE(kept.is_set());
      EXPECT_EQ(handler_now(SIGUSR2), SIG_IGN) << "started ignored stays ignored";
      SignalDisposition replaced(SIGUSR2, handled_by(other));
      EXPECT_EQ(handler_now(SIGUSR2), &other);
    }
    EXPECT_EQ(handler_now(SIGUSR2), &count);
  }
  EXPECT_EQ(handler_now(SIGUSR2), saved.sa_handler);
}

// Where the cleanups of the nesting test say which of them ran.
int g_report_fd = -1;
// Runs inside a signal handler, so it uses write(), which is async-signal-safe, and no stream or
// string.
void report_outer(int) { (void)!::write(g_report_fd, "outer", 5); }
void report_inner(int) { (void)!::write(g_report_fd, "inner", 5); }

// `after_both` is tested for nowhere: the last raise is unconditional, and the other two values
// are meant to end the child before reaching it.
enum class RaiseAt { inside_inner, after_inner, after_both };

// In a child process: an outer scope, an inner one, and SIGUSR1 raised at
// `at`. What the cleanups wrote, and the signal the child died of.
std::pair<std::string, int> nested_scopes_raising(RaiseAt at) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Set before the first scope exists, so a cleanup cannot run while the descriptor is still -1.
    g_report_fd = fds[1];
    {
      const TerminationScope outer(report_outer);
      {
        const TerminationScope inner(report_inner);
        if (at == RaiseAt::inside_inner) ::raise(SIGUSR1);
      }
      if (at == RaiseAt::after_inner) ::raise(SIGUSR1);
    }
    ::raise(SIGUSR1);  // the default action: no cleanup runs
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise read() would never see end of file
  // after the child's death.
  std::string written;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that exits normally gives -1, which no expected signal number equals.
  return {written, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

TEST(TerminationScope, CleanupsRunInnermostFirstAndAnInnerScopeEndsAlone) {
  EXPECT_EQ(nested_scopes_raising(RaiseAt::inside_inner), std::make_pair(std::string("innerouter"), SIGUSR1))
      << "both cleanups, the inner one first";
  EXPECT_EQ(nested_scopes_raising(RaiseAt::after_inner), std::make_pair(std::string("outer"), SIGUSR1))
      << "the inner scope's end leaves the outer one in force";
  EXPECT_EQ(nested_scopes_raising(RaiseAt::after_both), std::make_pair(std::string(), SIGUSR1))
      << "after both, the default action alone";
}

}  // namespace

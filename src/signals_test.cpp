#include "signals.hpp"

#include <gtest/gtest.h>

namespace {

volatile sig_atomic_t g_delivered = 0;
void count(int) { g_delivered = g_delivered + 1; }

bool blocked_now(int signal) {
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
    EXPECT_EQ(g_delivered, 0);
    const sigset_t waiting = hold.waiting_mask();
    EXPECT_EQ(sigismember(&waiting, SIGUSR2), 0) << "the wait lets the held signal through";
    EXPECT_EQ(sigismember(&waiting, SIGUSR1), 1) << "and keeps what was blocked before";
    hold.release();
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

}  // namespace

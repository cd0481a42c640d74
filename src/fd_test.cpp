/*
 * Follows real descriptors through construction, moves, assignment and release, asking the kernel
 * after each step whether they are still open.
 */
#include "fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Only EBADF means closed; F_GETFD reads the descriptor's flags and changes nothing.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Fd, ClosesExactlyOnceWhereverItWasMoved) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    Fd a(first);
    Fd b(std::move(a));
    EXPECT_FALSE(a) << "a moved-from owner holds nothing";
    Fd c(second);
    // The target already owns `second`, so this move must close that one before taking over
    // `first`.
    c = std::move(b);
    EXPECT_FALSE(is_open(second)) << "assignment closes what the target held";
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(is_open(first));
  }
  EXPECT_FALSE(is_open(first)) << "the last owner closes it";
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open(kept)) << "a released descriptor is the caller's";
  ::close(kept);
}

}  // namespace

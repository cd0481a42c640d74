/*
 * Checks flock_holder against hand-written lines in the /proc/locks format, then takes real locks
 * on a scratch directory. The steps of the second test depend on their order: refusal while the
 * lock is held, a move, a release and a retake. The directory is deleted only after that, to reach
 * the error for a path that cannot be opened.
 */
#include "working_copy_lock.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(WorkingCopyLock, FlockHolderFromProcLocks) {
  const dev_t dev = makedev(0xfd, 0x01);
  struct Case {
    const char* text;
    std::optional<pid_t> want;
    const char* why;
  };
  // The row with inode 12345 begins with the wanted 1234, so comparing the text by prefix would
  // match it wrongly.
  const Case k_cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF\n", 4242, "the holder of a flock"},
      {"1: POSIX  ADVISORY  WRITE 99 fd:01:1234 0 EOF\n2: FLOCK  ADVISORY  WRITE 7 fd:01:1234 0 EOF\n", 7,
       "a POSIX lock on the same file is not ours"},
      {"1: FLOCK  ADVISORY  WRITE 4242 fd:01:12345 0 EOF\n", std::nullopt, "another inode"},
      {"1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF\n", std::nullopt, "another device"},
      {"1: -> FLOCK  ADVISORY  WRITE 5 fd:01:1234 0 EOF\n", std::nullopt, "a waiter holds nothing"},
      {"", std::nullopt, "no locks at all"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(flock_holder(c.text, dev, 1234), c.want) << c.text;
  }
}

// flock belongs to an open file description: a second take in the same
// process meets the first as another run would.
TEST(WorkingCopyLock, SecondTakeIsRefusedNamingTheHolderUntilReleased) {
  const test_support::TempDir scratch;
  const fs::path dir = scratch.path();
  {
    WorkingCopyLock first = WorkingCopyLock::take(dir);
    ASSERT_TRUE(first.held());
    std::string refused;
    try {
      WorkingCopyLock second = WorkingCopyLock::take(dir);
    } catch (const Failure& e) {
      refused = e.what();
    }
    // rfind with position 0 matches only at the very start, so the rest of the start time may
    // vary.
    EXPECT_EQ(refused.rfind(dir.string() + " is in use by another run (pid " + std::to_string(::getpid()) +
                                ", started 20", 0),
              0u)
        << refused;
    WorkingCopyLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_THROW(WorkingCopyLock::take(dir), Failure) << "a move keeps the lock";
    moved.release();
    // The temporary lock is released at the end of this statement.
    EXPECT_TRUE(WorkingCopyLock::take(dir).held());
  }
  fs::remove_all(dir);
  try {
    WorkingCopyLock::take(dir);
    ADD_FAILURE() << "a missing directory was locked";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.string() + " to lock it: No such file or directory");
  }
}

}  // namespace

/*
 * Repeats the system calls for reading, writing and locking until the job is done, fails or has
 * waited long enough. copy_all() passes each block to write_all(), while read_all() gathers blocks
 * in a string and can wipe what they passed through. Callers learn the cause of a failure from
 * errno, so read_all() saves it around its cleanup.
 */
#include "file_io.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "secret.hpp"

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool copy_all(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
}

ReadAll read_all(int fd, std::string& out, std::size_t limit, Wipe wipe) {
  const bool wiping = wipe == Wipe::yes;
  auto drop = [&] {
    if (wiping) wipe_secret(out);
    else out.clear();
  };
  drop();
  char buffer[1 << 16];
  ReadAll result = ReadAll::done;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = ReadAll::failed;
      break;
    }
    if (n == 0) break;
    // `out` stays within `limit`, so this subtraction cannot wrap, while a sum could when `limit`
    // is the largest size_t. With a limit of 10 and 8 bytes held, a block of 3 is too large.
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      result = ReadAll::too_large;
      break;
    }
    if (wiping) append_wiping(out, buffer, static_cast<std::size_t>(n));
    else out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (wiping) {
    const int error = errno;
    wipe_bytes(buffer, sizeof buffer);
    errno = error;
  }
  if (result != ReadAll::done) {
    const int error = errno;
    drop();
    errno = error;
  }
  return result;
}

bool lock_exclusive(int fd, int wait_ms) {
  // Each try comes before the check of the time: with wait_ms 25 there are four tries, at counts
  // 0, 10, 20 and 30.
  for (int waited = 0;; waited += 10) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited >= wait_ms) return false;
    const struct timespec pause {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

#pragma once
// Owns one file descriptor: it is closed when the owner goes, whatever the
// way out. Moves, never copies, so a descriptor is closed exactly once.

#include <unistd.h>

#include <utility>

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      m_fd = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  explicit operator bool() const noexcept { return m_fd >= 0; }
  int get() const noexcept { return m_fd; }
  // Gives the descriptor up without closing it; the owner is empty afterwards.
  int release() noexcept { return std::exchange(m_fd, -1); }
  // Closes now. False, with errno set, when close() fails: for a file just
  // written that can be the only report of a lost write.
  bool close() noexcept {
    if (m_fd < 0) return true;
    return ::close(std::exchange(m_fd, -1)) == 0;
  }

 private:
  int m_fd = -1;
};

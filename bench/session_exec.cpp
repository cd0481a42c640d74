// Starts a program the way a login shell would for the start-up benchmark:
// a session of its own with the terminal on standard input as its controlling
// terminal, in a given directory, in this same process (exec). Linked
// statically, so it adds next to nothing to the CPU time counted for that
// process.
//
//   bench_session_exec DIR PROGRAM [ARG...]   runs PROGRAM in DIR
//   bench_session_exec --idle                 the same start, then prints the
//                                             first dialog's title and waits:
//                                             what the start itself costs

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool idle = argc == 2 && std::strcmp(argv[1], "--idle") == 0;
  if (!idle && argc < 3) {
    std::fprintf(stderr, "usage: bench_session_exec DIR PROGRAM [ARG...] | --idle\n");
    return 2;
  }
  // Already a session leader when the caller made the session.
  if (::getsid(0) != ::getpid() && ::setsid() < 0) {
    std::fprintf(stderr, "bench_session_exec: setsid: %s\n", std::strerror(errno));
    return 127;
  }
  if (::ioctl(0, TIOCSCTTY, 0) < 0) {
    std::fprintf(stderr, "bench_session_exec: standard input cannot become the controlling terminal: %s\n",
                 std::strerror(errno));
    return 127;
  }
  if (idle) {
    std::fputs("Inventory Selection\n", stdout);
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  if (::chdir(argv[1]) < 0) {
    std::fprintf(stderr, "bench_session_exec: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "bench_session_exec: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}

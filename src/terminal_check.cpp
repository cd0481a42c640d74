/*
 * Decides, without drawing, whether a terminal can show the dialogs. TERM is judged first, then
 * the device is opened and confirmed to be a terminal, and last terminfo is asked what the type
 * can do. The first step that fails throws Failure with its own reason.
 */
#include "terminal_check.hpp"

#include <curses.h>
#include <fcntl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.hpp"

namespace {

// Closes the terminal and frees the terminfo entry on every way out.
struct Probe {
  int fd = -1;
  bool loaded = false;
  ~Probe() {
    if (loaded && cur_term != nullptr) del_curterm(cur_term);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const char* dialog_terminal_type() {
  const char* term = std::getenv("TERM");
  if (!term || !*term) throw Failure("no terminal type for the dialogs: TERM is not set");
  if (std::strcmp(term, "dumb") == 0)
    throw Failure("terminal type \"dumb\" cannot show the dialogs: a full-screen terminal is needed");
  return term;
}

void check_dialog_terminal(const std::string& tty_path) {
  const char* term = dialog_terminal_type();
  Probe probe;
  // O_NOCTTY keeps the opened device from becoming the controlling terminal.
  probe.fd = ::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe.fd < 0)
    throw Failure("no terminal for the dialogs: cannot open " + tty_path + " (" + std::strerror(errno) + ")");
  struct termios modes;
  // The modes are not used: the call serves as the test, since it fails on a plain file, for
  // example.
  if (tcgetattr(probe.fd, &modes) != 0)
    throw Failure("no terminal for the dialogs: " + tty_path + " is not a terminal");
  int found = 0;
  // With an error pointer, setupterm reports instead of printing or exiting.
  probe.loaded = setupterm(const_cast<char*>(term), probe.fd, &found) == OK;
  if (!probe.loaded || found != 1)
    throw Failure("terminal type \"" + std::string(term) + "\" is unknown to terminfo: the dialogs cannot be shown");
  const char* cup = tigetstr(const_cast<char*>("cup"));
  // tigetstr has two failure values: null for an absent capability and -1 for a name that is not a
  // string capability.
  if (cup == nullptr || cup == reinterpret_cast<const char*>(-1))
    throw Failure("terminal type \"" + std::string(term) +
                  "\" cannot show the dialogs: it has no cursor addressing");
}

#pragma once
// The controlling terminal while a dialog is up, and the checks that it can
// show one at all.
//
// The dialogs talk to /dev/tty, not to the standard streams, so the console
// lines can go to a pipe (`playbook-launcher | tee run.log`). A session takes
// the alternate screen and gives the earlier screen back when it ends. A
// terminal without an alternate screen first has the lines printed so far
// scrolled into its scrollback, and is wiped when the session ends, with the
// cursor home, where the next console line belongs. The terminal is restored
// on every way out: return, exception and every terminating signal
// (signals.hpp; restored, then the launcher ends by the signal).

#include <memory>
#include <string>

// Throws Failure, with the diagnostics TerminalSession gives, when TERM is
// unusable, `tty_path` cannot be opened or is not a terminal, or terminfo
// does not know TERM or gives it no cursor addressing. Draws nothing and
// leaves the terminal as it was. Run before anything else, so that a run
// that could never show the dialogs ends at once.
void check_dialog_terminal(const std::string& tty_path = "/dev/tty");

// Owns the terminal for the length of one dialog; one session at a time.
// Throws Failure, before anything is drawn, when the terminal cannot be
// opened or TERM is unset, "dumb", unknown to terminfo or lacks cursor
// addressing. While it lives the terminal is in raw mode with no echo, the
// cursor hidden, keypad and mouse reporting on; SIGINT and SIGTSTP are
// ignored (the interrupt key arrives as a key). The earlier modes, signal
// dispositions and LC_CTYPE come back when it ends. A C/POSIX locale is
// switched to C.UTF-8 for the session, since labels are UTF-8, but what the
// dialog draws of its own stays ASCII then, as the terminal shows nothing
// else. In a UTF-8 locale ncurses draws lines with Unicode characters
// unless the terminal's own line drawing is VT100's.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& tty_path = "/dev/tty");
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Colours are ready for init_pair: the terminal has them and NO_COLOR is
  // not set.
  bool colours() const noexcept;
  // The dialog's own decoration (the help line's arrows, an ellipsis, the
  // replacement character) may go beyond ASCII: the session's locale is
  // UTF-8, and so was the operator's.
  bool unicode() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Writes `text` on the controlling terminal, where the dialogs are, so that a
// prompt is seen even when standard output goes to a file; standard output
// is flushed first to keep the order. Without a terminal it goes to
// standard output.
void show_on_terminal(const std::string& text, const std::string& tty_path = "/dev/tty");

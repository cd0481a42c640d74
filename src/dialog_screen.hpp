#pragma once
// The choice dialogs on the controlling terminal, drawn with ncursesw.
//
// The dialogs talk to /dev/tty, not to the standard streams, so the console
// lines can go to a pipe (`playbook-launcher | tee run.log`). Each dialog
// takes the alternate screen and gives the earlier screen back when it
// closes. A terminal without an alternate screen first has the lines printed
// so far scrolled into its scrollback, and is wiped when the dialog closes,
// with the cursor home, where the next console line belongs. The terminal is
// restored on every way out: return, exception and every terminating signal
// (signals.hpp; restored, then the launcher ends by the signal). The
// interrupt key does nothing while a dialog is up. Colours are used unless
// NO_COLOR is set or the terminal has none.
//
// Keys: the common sequences of xterm-, VT220- and rxvt-style terminals
// (Shift-Tab as ESC [ Z, Home/End, Delete, the application keypad) are
// understood on every terminal besides its terminfo entry's own; any other
// escape sequence is dropped whole. In a UTF-8 locale the box is drawn with
// Unicode line characters unless the terminal's line drawing is VT100's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog.hpp"

// Owns the terminal for the length of one dialog; one session at a time.
// Throws Failure, before anything is drawn, when the terminal cannot be
// opened or TERM is unset, "dumb", unknown to terminfo or lacks cursor
// addressing. While it lives, SIGINT and SIGTSTP are ignored; the earlier
// signal dispositions and LC_CTYPE come back when it ends. A C/POSIX locale
// is switched to C.UTF-8 for the session, since labels are UTF-8.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& tty_path = "/dev/tty");
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool colours() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Draws one dialog in a session and turns the terminal's keys into Key.
class DialogScreen {
 public:
  DialogScreen(TerminalSession& session, std::shared_ptr<const DialogContent> content);
  ~DialogScreen();
  DialogScreen(const DialogScreen&) = delete;
  DialogScreen& operator=(const DialogScreen&) = delete;

  // List rows that fit the current screen size (recomputed on Resize keys).
  std::size_t list_rows() const noexcept;
  void draw(const DialogState& state);
  // Blocks for the next key; Resize keys carry the new row count.
  Key next_key();

 private:
  bool skip_escape_sequence();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Writes `text` on the controlling terminal, where the dialogs are, so that a
// prompt is seen even when standard output goes to a file; standard output
// is flushed first to keep the order. Without a terminal it goes to
// standard output.
void show_on_terminal(const std::string& text, const std::string& tty_path = "/dev/tty");

// Shows the dialog until a button closes it: the values Ok gave, or nothing
// after Cancel. Throws Failure as TerminalSession does, and for an empty list.
std::optional<std::vector<std::string>> run_dialog(const DialogContent& content);

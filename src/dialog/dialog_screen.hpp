#pragma once
// The choice dialogs on the controlling terminal, drawn with ncursesw.
//
// Each dialog runs in a TerminalSession of its own (terminal.hpp), which
// owns the terminal, its modes and their restoring on every way out. The
// interrupt key does nothing while a dialog is up. Colours are used unless
// NO_COLOR is set or the terminal has none.
//
// Keys: the common sequences of xterm-, VT220- and rxvt-style terminals
// (Shift-Tab as ESC [ Z, Home/End, Delete, the application keypad) are
// understood on every terminal besides its terminfo entry's own; any other
// escape sequence is dropped whole.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialog.hpp"
#include "dialog/terminal.hpp"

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

// Shows the dialog until a button closes it: the values Ok gave, or nothing
// after Cancel. Throws Failure as TerminalSession does, and for an empty list.
std::optional<std::vector<std::string>> run_dialog(const DialogContent& content);

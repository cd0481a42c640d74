#pragma once
// Whether the dialogs can be shown at all, checked before anything else is
// done so that a run that could never show them ends at once.

#include <string>

// TERM, when it names a terminal type the dialogs can use at all. Throws
// Failure when TERM is unset, empty or "dumb".
const char* dialog_terminal_type();

// Throws Failure, with the diagnostics TerminalSession gives, when TERM is
// unusable, `tty_path` cannot be opened or is not a terminal, or terminfo
// does not know TERM or gives it no cursor addressing. Draws nothing and
// leaves the terminal as it was.
void check_dialog_terminal(const std::string& tty_path = "/dev/tty");

#pragma once
// Shows a file the way a reader expects: through the operator's pager when
// standard output is a terminal, written plainly otherwise.
//
// - The pager is $PAGER split on blanks, run as an argument list (never
//   through a shell) with the file as its standard input; unset or empty:
//   `less`, with LESS=FRX when LESS is unset (short text is printed and
//   left on the screen, colours pass).
// - While it runs, the terminal's interrupt and quit keys are the pager's;
//   a terminating signal to the launcher is passed on to it first.
// - The default `less` missing: the file is written plainly.

#include <string>
#include <string_view>
#include <vector>

// The pager's arguments for a $PAGER of `value`: its blank-separated words;
// empty when there are none.
std::vector<std::string> pager_command(std::string_view value);

// Shows the open file `fd`; the exit status (the pager's own, 0 when written
// plainly). Throws Failure when the pager cannot be started, or the file
// cannot be read or written out.
int show_file(int fd, const std::string& name);

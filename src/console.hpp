#pragma once
// Console conventions shared by every stage: how lists are printed, how a
// line reaches the terminal, and how warnings and the last error read.

#include <string>
#include <string_view>
#include <vector>

// What the launcher prints that came from outside (a repository's host and
// role names, a server's message) is written so that it cannot act on the
// terminal: control characters (C0, DEL, C1) appear as \xHH (\n, \t, \r
// by name), the invisible characters that reorder, hide or break text
// (is_invisible_format_character()) as \uHHHH (\UHHHHHHHH past U+FFFF),
// and each byte that is not part of valid UTF-8 as \udcHH (its
// byte value after "dc", the form Python gives such a byte in a file name).
// Everything else, other UTF-8 included, is kept as it is.

// `text` with the escapes above and nothing else changed, for one line of a
// listing: an ordinary name prints exactly as given.
std::string terminal_text(std::string_view text);

// "['a', 'b']"; "[]" for an empty list. Inside an item a backslash and a
// single quote are escaped with a backslash, and the rest as terminal_text
// does, so every printed list reads back unambiguously.
std::string render_list(const std::vector<std::string>& items);

// `text` as one line that is safe to print on a terminal: runs of white
// space (line ends and tabs included) become one space and the outer ones
// go, and the rest is escaped as terminal_text does, so a peer's message
// cannot spread over several lines or send escape sequences to the
// operator's terminal.
std::string one_line(std::string_view text);

// The format characters (Cf: the bidirectional controls, the zero-width
// ones, U+00AD, the tag characters U+E0000-U+E007F), the line and paragraph
// separators U+2028 and U+2029, and the other default-ignorable code points
// (the Hangul fillers, U+180E): a terminal draws them as nothing, reorders
// the text around them or breaks the line. The variation selectors
// (U+FE00-U+FE0F, U+E0100-U+E01EF) are not among them, so that an emoji's
// form still prints.
bool is_invisible_format_character(char32_t c);

// Writes one line to standard output and flushes it, so it is on the
// terminal before the next stage begins.
void print_line(std::string_view line);

// Writes "playbook-launcher: <text>" on standard error, `text` made one safe
// line as one_line does, after flushing standard output so the two streams
// keep their order on the terminal. The only writer of that prefix.
void print_error(std::string_view text);

// Writes "playbook-launcher: warning: <text>" as print_error writes its
// line: the one form of every warning, a line after which the launcher goes
// on. print_error itself is for a line after which it stops.
void warn(std::string_view text);

// Writes "playbook-launcher: <text>" as print_error does: information on
// standard error about the run that goes on, which is no warning.
void note(std::string_view text);

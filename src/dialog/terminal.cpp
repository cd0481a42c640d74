#include "dialog/terminal.hpp"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>
// term.h names every capability as a macro; these clash with ordinary words.
#undef columns
#undef lines

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "signals.hpp"

namespace {

// What the signal handler needs to give the terminal back. Only one session
// exists at a time; g_restore_fd is -1 outside a session, and the bytes are
// set only while the terminating signals are held.
volatile sig_atomic_t g_restore_fd = -1;
const char* g_restore_bytes = nullptr;
std::size_t g_restore_length = 0;
struct termios g_saved_termios;

// ncurses installs its SIGWINCH handler only on the first screen of the
// process; it is kept here to put it back for every later dialog.
struct sigaction g_curses_winch;
bool g_have_curses_winch = false;

// On a terminating signal: the terminal as it was before the session; the
// launcher then ends by the signal.
void restore_terminal(int) {
  const int fd = g_restore_fd;
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_restore_length) {
      const ssize_t n = write(fd, g_restore_bytes + done, g_restore_length - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    tcsetattr(fd, TCSADRAIN, &g_saved_termios);
  }
}

bool usable(const char* cap) { return cap != nullptr && cap != reinterpret_cast<const char*>(-1); }

// A terminfo string without its "$<..>" padding, which only tputs
// understands.
std::string without_padding(const char* cap) {
  std::string out;
  for (const char* p = cap; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      if (const char* end = std::strchr(p, '>')) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

std::string capability(const char* name) {
  const char* cap = tigetstr(name);
  return usable(cap) ? without_padding(cap) : std::string();
}

std::string cursor_to(int row, int col) {
  const char* cup = tigetstr("cup");
  if (!usable(cup)) return {};
  const char* moved = tiparm(cup, row, col);
  return moved ? without_padding(moved) : std::string();
}

// Every row blanked one by one, then the cursor home: what a dialog leaves on
// a terminal without an alternate screen. Clearing row by row, rather than
// the whole screen at once, keeps terminals that save a cleared screen into
// their scrollback from keeping the dialog there.
std::string erase_rows(int rows) {
  std::string out;
  const std::string el = capability("el");
  if (el.empty()) return capability("clear");  // the only way such a terminal has
  for (int r = 0; r < rows; ++r) out += cursor_to(r, 0) + el;
  return out + cursor_to(0, 0);
}

// The cursor's row (0-based) asked of the terminal, or -1 when it does not
// answer in time. The terminal must be in raw mode. Keys typed meanwhile are
// left in `typed`, to be given back to the dialog.
int cursor_row(int fd, std::string& typed) {
  std::string ask = capability("u7");
  if (ask.empty()) ask = "\033[6n";  // every ANSI terminal answers it
  write_all(fd, ask);
  std::string input;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (input.size() < 256) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char c = 0;
    if (ready <= 0 || read(fd, &c, 1) != 1) break;
    input += c;
    if (c != 'R') continue;
    // "ESC [ row ; col R"
    const std::size_t start = input.rfind("\033[");
    int row = 0, col = 0;
    char end = 0;
    if (start == std::string::npos ||
        std::sscanf(input.c_str() + start, "\033[%d;%d%c", &row, &col, &end) != 3 || end != 'R' || row < 1)
      continue;
    typed = input.substr(0, start);
    return col > 1 ? row : row - 1;  // a started line goes up with the others
  }
  typed = input;
  return -1;
}

// The terminal's line drawing is VT100's when it selects the DEC special
// graphics set, directly or through G1; other sets (a PC code page selected
// with "ESC [ 11 m", or none) would show wrong characters in a UTF-8 locale.
bool vt100_line_drawing() {
  const std::string smacs = capability("smacs");
  if (smacs.find("\033(0") != std::string::npos) return true;
  return smacs == "\016" && capability("enacs").find("\033)0") != std::string::npos;
}

// vt100_line_drawing's answer for the type whose entry was read last (the
// early check, or the first session), so a later session needs no read of
// its own before newterm's.
struct LineDrawingNote {
  std::string term;
  bool vt100 = false;
};
std::optional<LineDrawingNote> g_line_drawing;

bool note_line_drawing(const char* term) {
  const bool vt100 = vt100_line_drawing();
  g_line_drawing = LineDrawingNote{term, vt100};
  return vt100;
}

bool utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// NCURSES_NO_UTF8_ACS set for the length of a newterm call: ncurses reads it
// there, and children of the launcher should not inherit it.
class Utf8LineDrawing {
 public:
  explicit Utf8LineDrawing(bool on) : m_on(on) {
    if (!on) return;
    const char* old = std::getenv(k_name);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(k_name, "1", 1);
  }
  Utf8LineDrawing(const Utf8LineDrawing&) = delete;
  Utf8LineDrawing& operator=(const Utf8LineDrawing&) = delete;
  ~Utf8LineDrawing() {
    if (!m_on) return;
    if (m_had) setenv(k_name, m_old.c_str(), 1);
    else unsetenv(k_name);
  }

 private:
  static constexpr const char* k_name = "NCURSES_NO_UTF8_ACS";
  bool m_on = false, m_had = false;
  std::string m_old;
};

// Whether the terminal's own line drawing should give way to Unicode box
// characters. It is settled before ncurses starts, from the entry read
// earlier for this type or else from one read here.
bool wants_unicode_lines(const char* term, int fd) {
  if (!utf8_locale()) return false;
  if (g_line_drawing && g_line_drawing->term == term) return !g_line_drawing->vt100;
  int err = 0;
  if (setupterm(term, fd, &err) != OK) return false;  // newterm reports it
  const bool unicode = !note_line_drawing(term);
  del_curterm(cur_term);
  return unicode;
}

// The signal dispositions of a session, from before newterm until after the
// screen is given back.
class SignalScope {
 public:
  // The interrupt key reaches us as a key (raw mode); a SIGINT sent from
  // elsewhere is ignored too, as is a stop request, while the dialog is up.
  SignalScope()
      : m_terminating(restore_terminal, {SIGINT}),
        m_int(SIGINT, ignoring_action()),
        m_tstp(SIGTSTP, ignoring_action()),
        m_winch(g_have_curses_winch ? SignalDisposition(SIGWINCH, g_curses_winch) : SignalDisposition(SIGWINCH)) {}
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  // After the first screen: keep ncurses' resize handler for later dialogs.
  static void note_curses_winch() {
    if (g_have_curses_winch) return;
    struct sigaction now {};
    sigaction(SIGWINCH, nullptr, &now);
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) {
      g_curses_winch = now;
      g_have_curses_winch = true;
    }
  }

 private:
  TerminationScope m_terminating;
  SignalDisposition m_int, m_tstp, m_winch;  // put back in reverse: SIGWINCH first
};

// Closes the terminal and frees the terminfo entry of a check on every way out.
struct Probe {
  Fd fd;
  bool loaded = false;
  ~Probe() {
    if (loaded && cur_term != nullptr) del_curterm(cur_term);
  }
};

Failure cannot_open(const std::string& tty_path, int error) {
  return Failure("no terminal for the dialogs: cannot open " + tty_path + " (" + std::strerror(error) + ")");
}

Failure not_a_terminal(const std::string& tty_path) {
  return Failure("no terminal for the dialogs: " + tty_path + " is not a terminal");
}

Failure unknown_type(const char* term) {
  return Failure("terminal type \"" + std::string(term) + "\" is unknown to terminfo: the dialogs cannot be shown");
}

Failure no_cursor_addressing(const char* term) {
  return Failure("terminal type \"" + std::string(term) + "\" cannot show the dialogs: it has no cursor addressing");
}

// TERM, when it names a terminal type the dialogs can use at all.
const char* dialog_terminal_type() {
  const char* term = std::getenv("TERM");
  if (!term || !*term) throw Failure("no terminal type for the dialogs: TERM is not set");
  if (std::strcmp(term, "dumb") == 0)
    throw Failure("terminal type \"dumb\" cannot show the dialogs: a full-screen terminal is needed");
  return term;
}

}  // namespace

void check_dialog_terminal(const std::string& tty_path) {
  const char* term = dialog_terminal_type();
  Probe probe;
  probe.fd = Fd(::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!probe.fd) throw cannot_open(tty_path, errno);
  struct termios modes;
  if (tcgetattr(probe.fd.get(), &modes) != 0) throw not_a_terminal(tty_path);
  int found = 0;
  // With an error pointer, setupterm reports instead of printing or exiting.
  probe.loaded = setupterm(const_cast<char*>(term), probe.fd.get(), &found) == OK;
  if (!probe.loaded || found != 1) throw unknown_type(term);
  if (!usable(tigetstr(const_cast<char*>("cup")))) throw no_cursor_addressing(term);
  note_line_drawing(term);
}

struct TerminalSession::Impl {
  FILE* tty = nullptr;
  SCREEN* screen = nullptr;
  int fd = -1;
  bool alternate = true;  // the terminal has an alternate screen
  std::optional<SignalScope> signals;
  std::string restore;  // what the signal handler writes; g_restore_bytes points here
  std::string saved_locale;
  bool locale_changed = false;
  bool colours = false;
  bool unicode = false;

  ~Impl() {
    if (screen) {
      endwin();  // leaves the alternate screen, restores the modes
      if (!alternate) write_all(fd, erase_rows(LINES));
    }
    g_restore_fd = -1;
    signals.reset();
    if (screen) delscreen(screen);
    if (tty) std::fclose(tty);
    if (locale_changed) std::setlocale(LC_CTYPE, saved_locale.c_str());
  }
};

TerminalSession::TerminalSession(const std::string& tty_path) : m_impl(std::make_unique<Impl>()) {
  Impl& s = *m_impl;
  const char* term = dialog_terminal_type();

  Fd opened(::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!opened) throw cannot_open(tty_path, errno);
  s.tty = fdopen(opened.get(), "r+");
  if (!s.tty)
    throw Failure("no terminal for the dialogs: cannot use " + tty_path + " (" + std::strerror(errno) + ")");
  const int fd = opened.release();  // the stream's now
  if (tcgetattr(fd, &g_saved_termios) != 0) throw not_a_terminal(tty_path);

  // Labels are UTF-8; an unset locale ("C") would turn them into escapes.
  s.saved_locale = std::setlocale(LC_CTYPE, nullptr);
  s.locale_changed = true;
  std::setlocale(LC_CTYPE, "");
  // The operator's terminal shows ASCII alone: the decoration stays ASCII.
  const bool ascii_terminal = !utf8_locale() && std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0;
  if (ascii_terminal) std::setlocale(LC_CTYPE, "C.UTF-8");
  s.unicode = utf8_locale() && !ascii_terminal;

  // Our handlers go in first: ncurses only adds its own where none is set.
  s.fd = fd;
  s.signals.emplace();
  const bool unicode_lines = s.unicode && wants_unicode_lines(term, fd);
  // From newterm's switch of screens until the restore bytes are ready, a
  // terminating signal waits, so its handler can always undo the switch.
  SignalMaskScope hold(terminating_signal_set());
  {
    const Utf8LineDrawing lines(unicode_lines);
    s.screen = newterm(term, s.tty, s.tty);
  }
  if (!s.screen) throw unknown_type(term);
  SignalScope::note_curses_winch();
  // newterm has already switched screens: from here a signal must undo that.
  // The bytes are kept whole however tall the screen, since cutting them
  // short would leave rows of the dialog behind.
  std::string& restore = s.restore;
  restore += capability("sgr0");
  restore += capability("cnorm");
  restore += capability("rmkx");
  if (usable(tigetstr("kmous"))) restore += "\033[?1006l\033[?1002l\033[?1000l";
  s.alternate = usable(tigetstr("smcup"));
  if (s.alternate) restore += capability("rmcup");
  else restore += erase_rows(std::max(LINES, 100));  // the screen may grow meanwhile
  g_restore_bytes = restore.data();
  g_restore_length = restore.size();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_restore_fd = fd;
  hold.release();
  if (!usable(tigetstr("cup"))) throw no_cursor_addressing(term);

  raw();  // no signals from Ctrl-C, Ctrl-Z, Ctrl-\; no flow control
  noecho();
  std::string typed;
  if (!s.alternate) {
    // The dialog will paint over the console lines: scroll them into the
    // terminal's scrollback first, so they can still be read afterwards.
    const int row = cursor_row(fd, typed);
    const int lines = row < 0 ? LINES : std::min(row, LINES);
    if (lines > 0) {
      std::string scroll = cursor_to(LINES - 1, 0);
      const std::string ind = capability("ind");
      for (int i = 0; i < lines; ++i) scroll += ind.empty() ? "\n" : ind;
      write_all(fd, scroll);
    }
  }
  keypad(stdscr, TRUE);
  // Last in, first out: the earliest key goes back last.
  for (auto c = typed.rbegin(); c != typed.rend(); ++c) ungetch(static_cast<unsigned char>(*c));
  leaveok(stdscr, TRUE);
  curs_set(0);
  set_escdelay(25);
  mouseinterval(0);
  mmask_t mask = BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON4_PRESSED;
#ifdef BUTTON5_PRESSED
  mask |= BUTTON5_PRESSED;
#endif
  mousemask(mask, nullptr);

  const char* no_color = std::getenv("NO_COLOR");
  s.colours = has_colors() && !(no_color && *no_color) && start_color() == OK;
}

TerminalSession::~TerminalSession() = default;

bool TerminalSession::colours() const noexcept { return m_impl->colours; }

bool TerminalSession::unicode() const noexcept { return m_impl->unicode; }

void show_on_terminal(const std::string& text, const std::string& tty_path) {
  std::cout.flush();
  const Fd fd(::open(tty_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    std::cout << text << std::flush;
    return;
  }
  write_all(fd.get(), text);
}

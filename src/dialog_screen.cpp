#include "dialog_screen.hpp"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>
// term.h names every capability as a macro; these clash with ordinary words.
#undef columns
#undef label_width
#undef lines

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iostream>
#include <optional>
#include <utility>

#include "console.hpp"
#include "signals.hpp"
#include "terminal_check.hpp"
#include "utf8.hpp"

namespace {

// What the signal handler needs to give the terminal back. Only one session
// exists at a time; g_restore_fd is -1 outside a session.
volatile sig_atomic_t g_restore_fd = -1;
char g_restore_bytes[8192];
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

// Appends a terminfo string without its "$<..>" padding, which only tputs
// understands.
void append_capability(std::string& out, const char* name) {
  const char* cap = tigetstr(name);
  if (!usable(cap)) return;
  for (const char* p = cap; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
}

std::string capability(const char* name) {
  std::string out;
  append_capability(out, name);
  return out;
}

std::string cursor_to(int row, int col) {
  const char* cup = tigetstr("cup");
  if (!usable(cup)) return {};
  std::string out;
  const char* moved = tiparm(cup, row, col);
  if (moved) {
    const std::string padded = moved;
    for (std::size_t i = 0; i < padded.size(); ++i) {
      if (padded[i] == '$' && i + 1 < padded.size() && padded[i + 1] == '<') {
        const std::size_t end = padded.find('>', i);
        if (end != std::string::npos) {
          i = end;
          continue;
        }
      }
      out += padded[i];
    }
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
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

// Calls `emit` with each code point of `text`; invalid bytes give U+FFFD.
template <typename Emit>
void for_each_code_point(const std::string& text, Emit emit) {
  for (std::size_t i = 0; i < text.size();) emit(static_cast<wchar_t>(next_code_point(text, i)));
}

std::wstring to_wide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for_each_code_point(text, [&](wchar_t c) { out += c; });
  return out;
}

// Characters that would act on the terminal or vanish from the row (and
// shift what follows, the border included) are drawn as a replacement.
bool drawn_replaced(wchar_t c) {
  return wcwidth(c) < 0 || is_invisible_format_character(static_cast<char32_t>(c));
}

int cell_width(wchar_t c) {
  return drawn_replaced(c) ? 1 : wcwidth(c);  // a replacement takes one cell
}

int display_width(const std::wstring& text) {
  int w = 0;
  for (wchar_t c : text) w += cell_width(c);
  return w;
}

int display_width(const std::string& utf8) {
  int w = 0;
  for_each_code_point(utf8, [&](wchar_t c) { w += c < 0x80 ? 1 : cell_width(c); });
  return w;
}

bool utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// `text` cut to at most `width` cells; a cut shows as a trailing ellipsis.
// Control, bidirectional and zero-width characters become U+FFFD (or '?'),
// so nothing reaches the terminal raw.
std::wstring fit(const std::wstring& text, int width, bool unicode) {
  std::wstring out;
  if (width <= 0) return out;
  const wchar_t replacement = unicode ? L'\uFFFD' : L'?';
  int used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (drawn_replaced(c)) c = replacement;
    const int w = cell_width(c);
    if (used + w > width || (used + w == width && i + 1 < text.size())) {
      // Keep one cell for the ellipsis.
      while (!out.empty() && used + 1 > width) {
        used -= cell_width(out.back());
        out.pop_back();
      }
      out += unicode ? L'\u2026' : L'~';
      return out;
    }
    out += c;
    used += w;
  }
  return out;
}

class SignalScope {
 public:
  void install() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The interrupt key reaches us as a key (raw mode); a SIGINT sent from
    // elsewhere is ignored too, as is a stop request, while the dialog is up.
    sigaction(SIGINT, &ignore, &m_int);
    sigaction(SIGTSTP, &ignore, &m_tstp);
    m_saved = true;
    m_terminating.emplace(restore_terminal, std::initializer_list<int>{SIGINT});
    sigaction(SIGWINCH, nullptr, &m_winch);
    if (g_have_curses_winch) sigaction(SIGWINCH, &g_curses_winch, nullptr);
  }
  // After the first screen: keep ncurses' resize handler for later dialogs.
  void note_curses_winch() {
    if (g_have_curses_winch) return;
    struct sigaction now {};
    sigaction(SIGWINCH, nullptr, &now);
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) {
      g_curses_winch = now;
      g_have_curses_winch = true;
    }
  }
  void restore() {
    if (!m_saved) return;
    sigaction(SIGWINCH, &m_winch, nullptr);
    m_terminating.reset();
    sigaction(SIGTSTP, &m_tstp, nullptr);
    sigaction(SIGINT, &m_int, nullptr);
    m_saved = false;
  }

 private:
  bool m_saved = false;
  std::optional<TerminationScope> m_terminating;
  struct sigaction m_int {}, m_tstp {}, m_winch {};
};

// Unscoped: ncurses takes colour pairs as numbers.
enum ColorPair : short { pair_screen = 1, pair_box, pair_title, pair_cursor, pair_button };

}  // namespace

// Sequences that terminals send whatever their terminfo entry says: xterm
// style, VT220 style and rxvt style editing keys, the keypad in application
// mode. Bound on every terminal, so none of them falls apart into Escape and
// letters that would move the type-ahead.
struct KeyBinding {
  const char* sequence;
  int code;
};
constexpr KeyBinding k_common_keys[] = {
    {"\033[Z", KEY_BTAB},   {"\033[A", KEY_UP},     {"\033[B", KEY_DOWN},   {"\033[C", KEY_RIGHT},
    {"\033[D", KEY_LEFT},   {"\033OA", KEY_UP},     {"\033OB", KEY_DOWN},   {"\033OC", KEY_RIGHT},
    {"\033OD", KEY_LEFT},   {"\033[H", KEY_HOME},   {"\033[F", KEY_END},    {"\033OH", KEY_HOME},
    {"\033OF", KEY_END},    {"\033[1~", KEY_HOME},  {"\033[4~", KEY_END},   {"\033[7~", KEY_HOME},
    {"\033[8~", KEY_END},   {"\033[2~", KEY_IC},    {"\033[3~", KEY_DC},    {"\033[5~", KEY_PPAGE},
    {"\033[6~", KEY_NPAGE}, {"\033OM", KEY_ENTER},  {"\033Ow", KEY_A1},     {"\033Ox", KEY_UP},
    {"\033Oy", KEY_A3},     {"\033Ot", KEY_LEFT},   {"\033Ou", KEY_B2},     {"\033Ov", KEY_RIGHT},
    {"\033Oq", KEY_C1},     {"\033Or", KEY_DOWN},   {"\033Os", KEY_C3},     {"\033Op", KEY_IC},
    {"\033On", KEY_DC},     {"\033OP", KEY_F(1)},   {"\033OQ", KEY_F(2)},   {"\033OR", KEY_F(3)},
    {"\033OS", KEY_F(4)},   {"\033[11~", KEY_F(1)}, {"\033[12~", KEY_F(2)}, {"\033[13~", KEY_F(3)},
    {"\033[14~", KEY_F(4)}, {"\033[15~", KEY_F(5)}, {"\033[17~", KEY_F(6)}, {"\033[18~", KEY_F(7)},
    {"\033[19~", KEY_F(8)}, {"\033[20~", KEY_F(9)}, {"\033[21~", KEY_F(10)}, {"\033[23~", KEY_F(11)},
    {"\033[24~", KEY_F(12)},
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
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
// characters; terminfo is read once here, before ncurses starts.
bool wants_unicode_lines(const char* term, int fd) {
  if (!utf8_locale()) return false;
  int err = 0;
  if (setupterm(term, fd, &err) != OK) return false;  // newterm reports it
  const bool unicode = !vt100_line_drawing();
  del_curterm(cur_term);
  return unicode;
}

struct TerminalSession::Impl {
  FILE* tty = nullptr;
  SCREEN* screen = nullptr;
  int fd = -1;
  bool alternate = true;  // the terminal has an alternate screen
  SignalScope signals;
  std::string saved_locale;
  bool locale_changed = false;
  bool colours = false;

  ~Impl() {
    if (screen) {
      endwin();  // leaves the alternate screen, restores the modes
      if (!alternate) write_all(fd, erase_rows(LINES));
    }
    g_restore_fd = -1;
    signals.restore();
    if (screen) delscreen(screen);
    if (tty) std::fclose(tty);
    if (locale_changed) std::setlocale(LC_CTYPE, saved_locale.c_str());
  }
};

TerminalSession::TerminalSession(const std::string& tty_path) : m_impl(std::make_unique<Impl>()) {
  Impl& s = *m_impl;
  const char* term = dialog_terminal_type();

  const int fd = open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    throw Failure("no terminal for the dialogs: cannot open " + tty_path + " (" + std::strerror(errno) + ")");
  s.tty = fdopen(fd, "r+");
  if (!s.tty) {
    close(fd);
    throw Failure("no terminal for the dialogs: cannot use " + tty_path + " (" + std::strerror(errno) + ")");
  }
  if (tcgetattr(fd, &g_saved_termios) != 0)
    throw Failure("no terminal for the dialogs: " + tty_path + " is not a terminal");

  // Labels are UTF-8; an unset locale ("C") would turn them into escapes.
  s.saved_locale = std::setlocale(LC_CTYPE, nullptr);
  s.locale_changed = true;
  std::setlocale(LC_CTYPE, "");
  if (!utf8_locale() && std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");

  // Our handlers go in first: ncurses only adds its own where none is set.
  s.fd = fd;
  s.signals.install();
  const bool unicode_lines = wants_unicode_lines(term, fd);
  // From newterm's switch of screens until the restore bytes are ready, a
  // terminating signal waits, so its handler can always undo the switch.
  HoldTerminatingSignals hold;
  {
    const Utf8LineDrawing lines(unicode_lines);
    s.screen = newterm(term, s.tty, s.tty);
  }
  if (!s.screen)
    throw Failure("terminal type \"" + std::string(term) + "\" is unknown to terminfo: the dialogs cannot be shown");
  s.signals.note_curses_winch();
  // newterm has already switched screens: from here a signal must undo that.
  std::string restore;
  append_capability(restore, "sgr0");
  append_capability(restore, "cnorm");
  append_capability(restore, "rmkx");
  if (usable(tigetstr("kmous"))) restore += "\033[?1006l\033[?1002l\033[?1000l";
  s.alternate = usable(tigetstr("smcup"));
  if (s.alternate) append_capability(restore, "rmcup");
  else restore += erase_rows(std::max(LINES, 100));  // the screen may grow meanwhile
  g_restore_length = std::min(restore.size(), sizeof g_restore_bytes);
  std::memcpy(g_restore_bytes, restore.data(), g_restore_length);
  g_restore_fd = fd;
  hold.release();
  if (!usable(tigetstr("cup")))
    throw Failure("terminal type \"" + std::string(term) +
                  "\" cannot show the dialogs: it has no cursor addressing");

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
  for (const KeyBinding& k : k_common_keys) define_key(k.sequence, k.code);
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
  if (has_colors() && !(no_color && *no_color) && start_color() == OK) {
    s.colours = true;
    init_pair(pair_screen, COLOR_WHITE, COLOR_BLUE);
    init_pair(pair_box, COLOR_BLACK, COLOR_WHITE);
    init_pair(pair_title, COLOR_BLUE, COLOR_WHITE);
    init_pair(pair_cursor, COLOR_WHITE, COLOR_BLUE);
    init_pair(pair_button, COLOR_WHITE, COLOR_RED);
  }
}

TerminalSession::~TerminalSession() = default;

bool TerminalSession::colours() const noexcept { return m_impl->colours; }

struct DialogScreen::Impl {
  std::shared_ptr<const DialogContent> content;
  bool colours = false;
  bool unicode = false;
  std::wstring title, text, help;
  int title_width = 0, text_width = 0, label_width = 0, help_width = 0;
  DialogLayout layout;

  void relayout() {
    layout = layout_dialog(LINES, COLS, title_width, text_width, label_width, content->entries.size(), help_width);
  }

  attr_t attr(ColorPair pair, attr_t mono) const { return colours ? COLOR_PAIR(pair) : mono; }

  // Writes `text` at (y, x), never past the box's right edge.
  void put(int y, int x, const std::wstring& text, attr_t a) const {
    const int room = layout.left + layout.width - x;
    if (y < 0 || y >= LINES || room <= 0) return;
    const std::wstring shown = fit(text, room, unicode);
    attrset(a);
    mvaddnwstr(y, x, shown.c_str(), static_cast<int>(shown.size()));
  }

  void draw_frame() const {
    const DialogLayout& l = layout;
    const attr_t box = attr(pair_box, A_NORMAL);
    for (int y = l.top; y < l.top + l.height; ++y) mvhline(y, l.left, ' ' | box, l.width);
    if (l.border && l.width >= 2 && l.height >= 2) {
      const int bottom = l.top + l.height - 1, right = l.left + l.width - 1;
      mvhline(l.top, l.left + 1, ACS_HLINE | box, l.width - 2);
      mvhline(bottom, l.left + 1, ACS_HLINE | box, l.width - 2);
      mvvline(l.top + 1, l.left, ACS_VLINE | box, l.height - 2);
      mvvline(l.top + 1, right, ACS_VLINE | box, l.height - 2);
      mvaddch(l.top, l.left, ACS_ULCORNER | box);
      mvaddch(l.top, right, ACS_URCORNER | box);
      mvaddch(bottom, l.left, ACS_LLCORNER | box);
      mvaddch(bottom, right, ACS_LRCORNER | box);
    }
    if (l.title_row >= 0) {
      const int room = std::max(0, l.width - (l.border ? 4 : 0));
      const std::wstring shown = fit(L" " + title + L" ", room, unicode);
      const int x = l.left + std::max(0, (l.width - display_width(shown)) / 2);
      put(l.title_row, x, shown, attr(pair_title, A_BOLD) | (colours ? A_BOLD : 0));
    }
    if (l.text_row >= 0) put(l.text_row, l.list_left, fit(text, l.list_width, unicode), box);
  }

  void draw_list(const DialogState& s) const {
    const DialogLayout& l = layout;
    const auto& entries = content->entries;
    const bool multi = content->mode == DialogMode::multi;
    const attr_t box = attr(pair_box, A_NORMAL);
    const attr_t focused = attr(pair_cursor, A_REVERSE) | (colours ? A_BOLD : 0);
    for (int r = 0; r < l.list_rows; ++r) {
      const std::size_t i = s.top + static_cast<std::size_t>(r);
      if (i >= entries.size()) break;
      const bool marked = is_marked(s, i);
      std::wstring row = multi ? (marked ? L"[x] " : L"[ ] ") : (marked ? L"(*) " : L"( ) ");
      row += to_wide(entries[i].label);
      row = fit(row, l.list_width, unicode);
      attr_t a = box;
      if (i == s.cursor) {
        a = s.focus == DialogFocus::list ? focused : box | A_UNDERLINE;
        row.append(static_cast<std::size_t>(std::max(0, l.list_width - display_width(row))), L' ');
      }
      put(l.list_top + r, l.list_left, row, a);
    }
    if (l.scrollbar_col < 0) return;
    const ScrollThumb thumb = scroll_thumb(entries.size(), static_cast<std::size_t>(l.list_rows), s.top, l.list_rows);
    for (int r = 0; r < l.list_rows; ++r) {
      const bool on = r >= thumb.offset && r < thumb.offset + thumb.size;
      mvaddch(l.list_top + r, l.scrollbar_col, (on ? ACS_BLOCK : ACS_CKBOARD) | box);
    }
    if (l.border && l.height >= 2) {
      // Position of the cursor in the bottom border: " 12/10000, 2 ticked ".
      const std::string where = " " + position_text(s) + " ";
      const int x = l.left + l.width - 2 - static_cast<int>(where.size());
      if (x > l.left) put(l.top + l.height - 1, x, to_wide(where), box);
    }
  }

  void draw_buttons(const DialogState& s) const {
    const DialogLayout& l = layout;
    if (l.button_row < 0) return;
    const attr_t box = attr(pair_box, A_NORMAL);
    const attr_t focused = attr(pair_button, A_REVERSE) | A_BOLD;
    put(l.button_row, l.ok_col, L"<  Ok  >", s.focus == DialogFocus::ok ? focused : box);
    put(l.button_row, l.cancel_col, L"<Cancel>", s.focus == DialogFocus::cancel ? focused : box);
    if (l.help_row >= 0) put(l.help_row, l.help_col, help, box | A_DIM);
  }

  Key mouse_key() const {
    MEVENT ev;
    if (getmouse(&ev) != OK) return Key::of(KeyCode::none);
    if (ev.bstate & BUTTON4_PRESSED) return Key::of(KeyCode::up);
#ifdef BUTTON5_PRESSED
    if (ev.bstate & BUTTON5_PRESSED) return Key::of(KeyCode::down);
#endif
    const DialogLayout& l = layout;
    // Rows act on the press, buttons on the release: a button that closed
    // on the press would leave its release to be echoed after the dialog.
    if ((ev.bstate & BUTTON1_PRESSED) && ev.y >= l.list_top && ev.y < l.list_top + l.list_rows &&
        ev.x >= l.list_left && ev.x < l.list_left + l.list_width)
      return Key::click_row(static_cast<std::size_t>(ev.y - l.list_top));
    if (!(ev.bstate & BUTTON1_RELEASED) || ev.y != l.button_row) return Key::of(KeyCode::none);
    if (ev.x >= l.ok_col && ev.x < l.ok_col + k_button_width) return Key::of(KeyCode::click_ok);
    if (ev.x >= l.cancel_col && ev.x < l.cancel_col + k_button_width) return Key::of(KeyCode::click_cancel);
    return Key::of(KeyCode::none);
  }
};

DialogScreen::DialogScreen(TerminalSession& session, std::shared_ptr<const DialogContent> content)
    : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  d.content = std::move(content);
  d.colours = session.colours();
  d.unicode = utf8_locale();
  d.title = to_wide(d.content->title);
  d.text = to_wide(d.content->text);
  d.title_width = display_width(d.title);
  d.text_width = display_width(d.text);
  d.help = to_wide(help_text(d.content->mode, d.unicode));
  d.help_width = display_width(d.help);
  for (const DialogEntry& e : d.content->entries)
    d.label_width = std::max(d.label_width, display_width(e.label));
  if (d.colours) bkgdset(' ' | COLOR_PAIR(pair_screen));
  d.relayout();
}

DialogScreen::~DialogScreen() = default;

std::size_t DialogScreen::list_rows() const noexcept { return static_cast<std::size_t>(m_impl->layout.list_rows); }

void DialogScreen::draw(const DialogState& state) {
  erase();
  m_impl->draw_frame();
  m_impl->draw_list(state);
  m_impl->draw_buttons(state);
  attrset(A_NORMAL);
  refresh();
}

// After an Escape: a sequence that no binding knows (a modified or unusual
// key) arrives at once behind it. It is read to its end and dropped, so its
// letters do not reach the type-ahead.
bool DialogScreen::skip_escape_sequence() {
  wint_t ch = 0;
  wtimeout(stdscr, 0);
  const int r = wget_wch(stdscr, &ch);
  bool sequence = false;
  if (r == KEY_CODE_YES) {
    ungetch(static_cast<int>(ch));  // a key of its own: Escape, then that key
  } else if (r == OK) {
    sequence = ch == L'[' || ch == L'O';
    if (!sequence) unget_wch(static_cast<wchar_t>(ch));
  }
  // CSI: parameters and intermediates up to one final byte; SS3: one byte.
  const bool csi = sequence && ch == L'[';
  for (int n = 0; sequence && n < 32; ++n) {
    if (wget_wch(stdscr, &ch) != OK) break;
    if (!csi || (ch >= 0x40 && ch <= 0x7E)) break;
  }
  wtimeout(stdscr, -1);
  return sequence;
}

Key DialogScreen::next_key() {
  int failed_reads = 0;
  for (;;) {
    wint_t ch = 0;
    errno = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) {
      // A signal interrupts a read now and then; a terminal that has gone
      // away fails every read.
      if (errno == EINTR || ++failed_reads < 100) continue;
      throw Failure("the terminal stopped answering while a dialog was up");
    }
    failed_reads = 0;
    const std::uint64_t at = now_ms();
    if (r == KEY_CODE_YES) {
      switch (ch) {
        case KEY_UP: return Key::of(KeyCode::up);
        case KEY_DOWN: return Key::of(KeyCode::down);
        case KEY_PPAGE: return Key::of(KeyCode::page_up);
        case KEY_NPAGE: return Key::of(KeyCode::page_down);
        case KEY_HOME:
        case KEY_A1: return Key::of(KeyCode::home);
        case KEY_A3: return Key::of(KeyCode::page_up);
        case KEY_C3: return Key::of(KeyCode::page_down);
        case KEY_END:
        case KEY_C1:
        case KEY_LL: return Key::of(KeyCode::end);
        case KEY_LEFT: return Key::of(KeyCode::left);
        case KEY_RIGHT: return Key::of(KeyCode::right);
        case KEY_BTAB: return Key::of(KeyCode::tab_backward);
        case KEY_ENTER: return Key::of(KeyCode::enter);
        case KEY_BACKSPACE: return Key::of(KeyCode::backspace, at);
        case KEY_RESIZE:
          m_impl->relayout();
          return Key::resize(list_rows());
        case KEY_MOUSE: {
          const Key k = m_impl->mouse_key();
          if (k.code != KeyCode::none) return k;
          continue;
        }
        default: continue;
      }
    }
    switch (ch) {
      case L'\t': return Key::of(KeyCode::tab_forward);
      case L'\n':
      case L'\r': return Key::of(KeyCode::enter);
      case L' ': return Key::of(KeyCode::space);
      case 3: return Key::of(KeyCode::interrupt);
      case 8:
      case 127: return Key::of(KeyCode::backspace, at);
      case 27:
        if (skip_escape_sequence()) continue;
        return Key::of(KeyCode::escape);
      case 16: return Key::of(KeyCode::up);    // Ctrl-P
      case 14: return Key::of(KeyCode::down);  // Ctrl-N
      default:
        if (std::iswprint(static_cast<wint_t>(ch))) return Key::character(static_cast<char32_t>(ch), at);
        continue;
    }
  }
}

std::optional<std::vector<std::string>> run_dialog(const DialogContent& content) {
  if (content.entries.empty()) throw Failure("dialog \"" + content.title + "\" has no entries to show");
  auto shared = std::make_shared<const DialogContent>(content);
  TerminalSession session;
  DialogScreen screen(session, shared);
  DialogState state = open_dialog(shared, screen.list_rows());
  screen.draw(state);
  while (state.status == DialogStatus::open) {
    state = apply(std::move(state), screen.next_key());
    screen.draw(state);
  }
  return dialog_result(state);
}

void show_on_terminal(const std::string& text, const std::string& tty_path) {
  std::cout.flush();
  const int fd = open(tty_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << text << std::flush;
    return;
  }
  write_all(fd, text);
  close(fd);
}

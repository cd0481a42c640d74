/*
 * Shows a dialog through ncurses and translates terminal input into Key values. run_dialog ties it
 * together: it draws the state, waits in next_key, passes the key to apply and repeats until the
 * dialog closes. The constructor measures the texts once, and a layout computed from them serves
 * both the drawing and the mouse hit tests, so clicks match what is on screen. A resize has to
 * refresh that layout before the new row count goes into the state. The terminal session must
 * exist before the screen, whose constructor already calls curses.
 */
#include "dialog/dialog_screen.hpp"

#include <curses.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "console.hpp"
#include "errors.hpp"
#include "dialog/terminal.hpp"
#include "utf8.hpp"

namespace {

// Calls `emit` with each code point of `text`; invalid bytes give U+FFFD.
template <typename Emit>
void for_each_code_point(const std::string& text, Emit emit) {
  // next_code_point advances i itself, which is why the loop has no increment.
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
  // wcwidth is negative for characters the current locale cannot print. A combining mark, with
  // width 0, is kept unless the second test catches it.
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

// Measures straight from UTF-8, without building a wide string for each label. The ASCII shortcut
// also counts a control character such as a tab as one cell, which matches the replacement that
// fit draws.
int display_width(const std::string& utf8) {
  int w = 0;
  for_each_code_point(utf8, [&](wchar_t c) { w += c < 0x80 ? 1 : cell_width(c); });
  return w;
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
    // Replaced before it is measured, so the width counted is that of the character drawn.
    if (drawn_replaced(c)) c = replacement;
    const int w = cell_width(c);
    // A character that exactly fills the width is accepted only if it is the last one. At width 5,
    // "abcde" stays whole and "abcdef" becomes "abcd" plus the ellipsis. Before a two-cell
    // character the result can end a cell short.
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

// Unscoped: ncurses takes colour pairs as numbers.
enum ColorPair : short { pair_screen = 1, pair_box, pair_title, pair_cursor, pair_button };

// Sequences that terminals send whatever their terminfo entry says: xterm
// style, VT220 style and rxvt style editing keys, the keypad in application
// mode. Bound on every terminal, so none of them falls apart into Escape and
// letters that would move the type-ahead.
struct KeyBinding {
  const char* sequence;
  int code;
};
// Includes keys that next_key has no use for, such as Insert, Delete and the function keys: once
// bound they arrive as a single code, which it drops.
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

// steady_clock does not jump when the system time is set, so the gaps between type-ahead keys stay
// true.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// What draw and next_key share. The layout holds just its defaults until relayout has run.
struct DialogScreen::Impl {
  std::shared_ptr<const DialogContent> content;
  bool colours = false;
  bool unicode = false;
  std::wstring title, text, help;
  int title_width = 0, text_width = 0, label_width = 0, help_width = 0;
  DialogLayout layout;

  // The text widths stay valid because the content is const; only LINES and COLS change, which
  // ncurses updates when it reports a resize.
  void relayout() {
    layout = layout_dialog(LINES, COLS, title_width, text_width, label_width, content->entries.size(), help_width);
  }

  // On a terminal without colours, `mono` carries the distinction instead, for instance reverse
  // video for the cursor row.
  attr_t attr(ColorPair pair, attr_t mono) const { return colours ? COLOR_PAIR(pair) : mono; }

  // Writes `text` at (y, x), never past the box's right edge.
  void put(int y, int x, const std::wstring& text, attr_t a) const {
    // Measured to the box edge, border included, so a caller that must spare the border cuts its
    // text with fit beforehand.
    const int room = layout.left + layout.width - x;
    if (y < 0 || y >= LINES || room <= 0) return;
    const std::wstring shown = fit(text, room, unicode);
    attrset(a);
    mvaddnwstr(y, x, shown.c_str(), static_cast<int>(shown.size()));
  }

  void draw_frame() const {
    const DialogLayout& l = layout;
    const attr_t box = attr(pair_box, A_NORMAL);
    // Blanks the whole box first; the border, title and texts are then drawn over it, so the order
    // matters.
    for (int y = l.top; y < l.top + l.height; ++y) mvhline(y, l.left, ' ' | box, l.width);
    // Under two cells either way, the line lengths below would turn negative.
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
      // Keeps the corner and one cell of line visible at each end: a box 29 wide offers 25 cells
      // to the title and its two spaces.
      const int room = std::max(0, l.width - (l.border ? 4 : 0));
      const std::wstring shown = fit(L" " + title + L" ", room, unicode);
      const int x = l.left + std::max(0, (l.width - display_width(shown)) / 2);
      put(l.title_row, x, shown, attr(pair_title, A_BOLD) | (colours ? A_BOLD : 0));
    }
    // Cut to list_width first, because put alone would let a long text run over the right border.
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
      // A list shorter than its area leaves the remaining rows blank, as draw_frame filled them.
      if (i >= entries.size()) break;
      const bool marked = is_marked(s, i);
      std::wstring row = multi ? (marked ? L"[x] " : L"[ ] ") : (marked ? L"(*) " : L"( ) ");
      row += to_wide(entries[i].label);
      row = fit(row, l.list_width, unicode);
      attr_t a = box;
      if (i == s.cursor) {
        // While a button has the focus, the cursor row is underlined rather than highlighted, so
        // its place can still be seen.
        a = s.focus == DialogFocus::list ? focused : box | A_UNDERLINE;
        // Padding carries the highlight across the full list width instead of ending with the
        // label.
        row.append(static_cast<std::size_t>(std::max(0, l.list_width - display_width(row))), L' ');
      }
      put(l.list_top + r, l.list_left, row, a);
    }
    // The whole list is visible then, so the position text further down is skipped as well.
    if (l.scrollbar_col < 0) return;
    const ScrollThumb thumb = scroll_thumb(entries.size(), static_cast<std::size_t>(l.list_rows), s.top, l.list_rows);
    for (int r = 0; r < l.list_rows; ++r) {
      const bool on = r >= thumb.offset && r < thumb.offset + thumb.size;
      mvaddch(l.list_top + r, l.scrollbar_col, (on ? ACS_BLOCK : ACS_CKBOARD) | box);
    }
    if (l.border && l.height >= 2) {
      // Position of the cursor in the bottom border: " 12/10000, 2 ticked ".
      std::string where = " ";
      where.append(position_text(s)).append(" ");
      // The text is plain ASCII, so its size equals its width. It stops short of the corner by one
      // cell of line: in a box 29 wide, " 5/12 " starts 21 cells from the left edge. A box too
      // narrow for it shows no position.
      const int x = l.left + l.width - 2 - static_cast<int>(where.size());
      if (x > l.left) put(l.top + l.height - 1, x, to_wide(where), box);
    }
  }

  void draw_buttons(const DialogState& s) const {
    const DialogLayout& l = layout;
    // On a one-row screen the layout drops the buttons, and the help line never appears without
    // them.
    if (l.button_row < 0) return;
    const attr_t box = attr(pair_box, A_NORMAL);
    const attr_t focused = attr(pair_button, A_REVERSE) | A_BOLD;
    put(l.button_row, l.ok_col, L"<  Ok  >", s.focus == DialogFocus::ok ? focused : box);
    put(l.button_row, l.cancel_col, L"<Cancel>", s.focus == DialogFocus::cancel ? focused : box);
    if (l.help_row >= 0) put(l.help_row, l.help_col, help, box | A_DIM);
  }

  // Turns a mouse event into a key using the layout last computed. Events that hit nothing give
  // KeyCode::none, which next_key swallows.
  Key mouse_key() const {
    MEVENT ev;
    if (getmouse(&ev) != OK) return Key::of(KeyCode::none);
    // The wheel reports as buttons 4 and 5; each notch moves the cursor by one row.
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
    // Without buttons button_row is -1, which matches no event row.
    if (!(ev.bstate & BUTTON1_RELEASED) || ev.y != l.button_row) return Key::of(KeyCode::none);
    if (ev.x >= l.ok_col && ev.x < l.ok_col + k_button_width) return Key::of(KeyCode::click_ok);
    if (ev.x >= l.cancel_col && ev.x < l.cancel_col + k_button_width) return Key::of(KeyCode::click_cancel);
    return Key::of(KeyCode::none);
  }
};

// Expects a running curses session. The flags come first because the help text depends on unicode,
// and relayout comes last because it needs every measured width. The key bindings and colour pairs
// set here belong to curses, not to this object, and the destructor does not undo them.
DialogScreen::DialogScreen(TerminalSession& session, std::shared_ptr<const DialogContent> content)
    : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  d.content = std::move(content);
  d.colours = session.colours();
  d.unicode = session.unicode();
  for (const KeyBinding& k : k_common_keys) define_key(k.sequence, k.code);
  if (d.colours) {
    init_pair(pair_screen, COLOR_WHITE, COLOR_BLUE);
    init_pair(pair_box, COLOR_BLACK, COLOR_WHITE);
    init_pair(pair_title, COLOR_BLUE, COLOR_WHITE);
    init_pair(pair_cursor, COLOR_WHITE, COLOR_BLUE);
    init_pair(pair_button, COLOR_WHITE, COLOR_RED);
  }
  d.title = to_wide(d.content->title);
  d.text = to_wide(d.content->text);
  d.title_width = display_width(d.title);
  d.text_width = display_width(d.text);
  d.help = to_wide(help_text(d.content->mode, d.unicode));
  d.help_width = display_width(d.help);
  for (const DialogEntry& e : d.content->entries)
    d.label_width = std::max(d.label_width, display_width(e.label));
  // erase fills with this background, which colours the screen around the box.
  if (d.colours) bkgdset(' ' | COLOR_PAIR(pair_screen));
  d.relayout();
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
DialogScreen::~DialogScreen() = default;

std::size_t DialogScreen::list_rows() const noexcept { return static_cast<std::size_t>(m_impl->layout.list_rows); }

void DialogScreen::draw(const DialogState& state) {
  // erase, unlike clear, does not force a full repaint, so refresh sends just the cells that
  // changed and the dialog does not flicker.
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
  // Stops the read from waiting, so a lone Escape is recognised without another key. The blocking
  // mode is restored at the end, which each path through the function reaches.
  wtimeout(stdscr, 0);
  const int r = wget_wch(stdscr, &ch);
  bool sequence = false;
  if (r == KEY_CODE_YES) {
    ungetch(static_cast<int>(ch));  // a key of its own: Escape, then that key
  } else if (r == OK) {
    sequence = ch == L'[' || ch == L'O';
    // Pushed back to be read next, so Escape followed by "x" reaches the caller as two separate
    // keys.
    if (!sequence) unget_wch(static_cast<wchar_t>(ch));
  }
  // CSI: parameters and intermediates up to one final byte; SS3: one byte.
  const bool csi = sequence && ch == L'[';
  // The limit keeps a stream without a final byte from holding the loop.
  for (int n = 0; sequence && n < 32; ++n) {
    if (wget_wch(stdscr, &ch) != OK) break;
    // For Ctrl-Right, sent as Escape and "[1;5C", the digits and the semicolon lie below 0x40 and
    // the "C" ends the sequence.
    if (!csi || (ch >= 0x40 && ch <= 0x7E)) break;
  }
  wtimeout(stdscr, -1);
  return sequence;
}

// Blocks until there is a key the dialog can use; anything else is dropped and the loop reads
// again.
Key DialogScreen::next_key() {
  int failed_reads = 0;
  for (;;) {
    wint_t ch = 0;
    // Cleared so that an EINTR left over from an earlier call is not taken for this read's.
    errno = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) {
      // A signal interrupts a read now and then; a terminal that has gone
      // away fails every read.
      if (errno == EINTR || ++failed_reads < 100) continue;
      throw Failure("the terminal stopped answering while a dialog was up");
    }
    failed_reads = 0;
    // Taken after the read returns, so the wait is not part of it. Just characters and backspace
    // carry it, as the type-ahead alone looks at the time.
    const std::uint64_t at = now_ms();
    // Key codes and characters share a number range, so the return value, not ch, tells them
    // apart.
    if (r == KEY_CODE_YES) {
      switch (ch) {
        case KEY_UP: return Key::of(KeyCode::up);
        case KEY_DOWN: return Key::of(KeyCode::down);
        case KEY_PPAGE: return Key::of(KeyCode::page_up);
        case KEY_NPAGE: return Key::of(KeyCode::page_down);
        // On the keypad A1 and A3 are the upper corners, Home and Page Up; C1 and C3 are the lower
        // ones, End and Page Down.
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
          // Has to come before list_rows, which reads the layout.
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
      // Terminals differ in which of the two codes the Backspace key sends.
      case 8:
      case 127: return Key::of(KeyCode::backspace, at);
      case 27:
        if (skip_escape_sequence()) continue;
        return Key::of(KeyCode::escape);
      case 16: return Key::of(KeyCode::up);    // Ctrl-P
      case 14: return Key::of(KeyCode::down);  // Ctrl-N
      default:
        // An ordinary space was handled above, so it presses rather than joining the prefix. Other
        // control characters fail this test and are ignored.
        if (std::iswprint(static_cast<wint_t>(ch))) return Key::character(static_cast<char32_t>(ch), at);
        continue;
    }
  }
}

std::optional<std::vector<std::string>> run_dialog(const DialogContent& content) {
  // Checked before the session is constructed, so an empty dialog fails without one.
  if (content.entries.empty()) throw Failure("dialog \"" + content.title + "\" has no entries to show");
  // One copy of the content, owned jointly by the screen and the state.
  auto shared = std::make_shared<const DialogContent>(content);
  TerminalSession session;
  DialogScreen screen(session, shared);
  // The window size comes from the layout just computed, so the state scrolls by the rows that are
  // really drawn.
  DialogState state = open_dialog(shared, screen.list_rows());
  screen.draw(state);
  while (state.status == DialogStatus::open) {
    // Moving the state in lets apply reuse its vectors instead of copying them for each key.
    state = apply(std::move(state), screen.next_key());
    screen.draw(state);
  }
  return dialog_result(state);
}

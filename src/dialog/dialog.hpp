#pragma once
// The choice dialog as a pure state machine: entries, cursor, scroll window,
// selection or ticks, and focus. Key events go in, a new state comes out; the
// painter (dialog_screen) only reads the state. No terminal code here.
//
// Rules:
//  - Moving (Up/Down, PgUp/PgDn, Home/End, type-ahead) selects nothing and
//    brings the focus back to the list.
//  - Type-ahead: printable keys typed less than k_type_ahead_ms apart form a
//    prefix, and the cursor goes to the first row whose label starts with it
//    (case-insensitive); after a pause a key starts a new prefix. Backspace
//    shortens the prefix. A new one-letter prefix goes to the first row with
//    that letter, or to the next one when the cursor is on such a row already;
//    so does the same letter typed again when no label starts with the
//    repeats, so one letter cycles through its rows. Any other key ends the
//    prefix. The time of each key is part of the key; no clock is read here.
//  - Enter or Space on a row selects it (single) or toggles its tick (multi);
//    a row never closes the dialog.
//  - Tab: list -> Ok -> Cancel -> list; BackTab the other way. Left/Right
//    move between the buttons (Right from the list goes to Ok).
//  - Enter or Space on a button closes: Ok gives the selected value (single)
//    or the ticked values in tick order, possibly none (multi); Cancel gives
//    no result. Interrupt and Escape do nothing.
//  - Single choice starts with the first entry selected, multi choice with
//    nothing ticked. Unticking removes an entry from the tick order,
//    ticking it again appends it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DialogEntry {
  std::string value;
  std::string label;  // UTF-8
};

enum class DialogMode { single, multi };

struct DialogContent {
  DialogMode mode = DialogMode::single;
  std::string title;
  std::string text;
  std::vector<DialogEntry> entries;  // never empty when shown
};

enum class DialogFocus { list, ok, cancel };
enum class DialogStatus { open, accepted, cancelled };

// Tab is `tab_forward`: term.h, which the painter includes, defines `tab`
// and `back_tab` as macros.
enum class KeyCode {
  none,
  up,
  down,
  page_up,
  page_down,
  home,
  end,
  tab_forward,
  tab_backward,  // Shift-Tab
  left,
  right,
  enter,
  space,
  character,  // `ch`: a printable character, for type-ahead
  backspace,
  interrupt,  // Ctrl-C
  escape,
  resize,     // `number`: the list rows that now fit on the screen
  click_row,  // `number`: the clicked row, counted from the first visible one
  click_ok,
  click_cancel,
};

inline constexpr std::uint64_t k_type_ahead_ms = 1000;

struct Key {
  KeyCode code = KeyCode::none;
  char32_t ch = 0;
  std::size_t number = 0;
  std::uint64_t at_ms = 0;  // when it was read, on a monotonic clock

  static Key of(KeyCode code, std::uint64_t at_ms = 0) { return Key{code, 0, 0, at_ms}; }
  static Key character(char32_t c, std::uint64_t at_ms = 0) { return Key{KeyCode::character, c, 0, at_ms}; }
  static Key resize(std::size_t rows) { return Key{KeyCode::resize, 0, rows, 0}; }
  static Key click_row(std::size_t row) { return Key{KeyCode::click_row, 0, row, 0}; }
};

struct DialogState {
  std::shared_ptr<const DialogContent> content;
  std::size_t cursor = 0;
  std::size_t top = 0;           // first visible entry
  std::size_t visible_rows = 1;  // list rows on the screen, at least 1
  std::size_t selected = 0;      // single choice
  std::vector<std::size_t> ticks;  // multi choice, in tick order
  std::vector<char> ticked;        // multi choice, per entry
  DialogFocus focus = DialogFocus::list;
  DialogStatus status = DialogStatus::open;
  std::u32string prefix;       // type-ahead, case-folded; empty when none
  std::uint64_t prefix_ms = 0;  // when its last key came
};

// A fresh dialog over `content` with `visible_rows` list rows. Throws
// std::invalid_argument when there are no entries.
DialogState open_dialog(std::shared_ptr<const DialogContent> content, std::size_t visible_rows);

DialogState apply(DialogState state, const Key& key);

// Once closed: the values Ok gave (single: one value; multi: tick order), or
// nothing after Cancel or while the dialog is still open.
std::optional<std::vector<std::string>> dialog_result(const DialogState& state);

bool is_marked(const DialogState& state, std::size_t entry);  // selected or ticked

// The position shown while the list scrolls: "5/12"; a multi choice adds the
// ticks, since ticked rows may be out of view: "5/12, 2 ticked".
std::string position_text(const DialogState& state);

// The key-help line: what the keys do in this kind of dialog. `unicode`
// chooses arrows over "Up/Down".
std::string help_text(DialogMode mode, bool unicode);

// Where the box and its parts go on a screen of `rows` x `cols` cells. When
// the screen is too small the key-help line, then the blank lines, the
// margins, the border and the text give way; the list keeps at least one row
// and the buttons stay. The help line is also dropped when it is wider than
// the screen allows the box to be.
struct DialogLayout {
  int top = 0, left = 0, height = 0, width = 0;  // the box
  bool border = true;
  int title_row = -1;  // -1: not shown
  int text_row = -1;
  int list_top = 0, list_left = 0, list_rows = 1, list_width = 1;
  int scrollbar_col = -1;  // -1: the whole list fits
  int button_row = 0, ok_col = 0, cancel_col = 0;
  int help_row = -1, help_col = 0;  // -1: not shown
};

inline constexpr int k_button_width = 8;  // "<  Ok  >", "<Cancel>"
inline constexpr int k_mark_width = 4;    // "(*) ", "[x] "

// `title_width` etc. are display widths in cells.
DialogLayout layout_dialog(int rows, int cols, int title_width, int text_width, int label_width,
                           std::size_t entries, int help_width);

// The scroll indicator: `size` cells starting `offset` cells into a track of
// `track` cells, for a window of `visible` rows at `top` over `total`.
struct ScrollThumb {
  int offset = 0;
  int size = 0;
};
ScrollThumb scroll_thumb(std::size_t total, std::size_t visible, std::size_t top, int track);

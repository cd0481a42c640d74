/*
 * Advances a dialog by one key at a time and works out where its parts go on the screen.
 * open_dialog builds the state and rejects empty content, which the helpers depend on when they
 * subtract from or divide by the entry count. apply takes a state by value, edits the copy through
 * move_cursor, mark_cursor and the type-ahead helpers, and hands it back; once the status leaves
 * open, further keys change nothing and dialog_result can read the outcome. layout_dialog and
 * scroll_thumb are separate arithmetic on sizes and touch no state.
 */
#include "dialog/dialog.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// Never zero for a state from open_dialog; move_cursor computes n - 1 and find_row takes a
// remainder by n on that basis.
std::size_t entry_count(const DialogState& s) { return s.content->entries.size(); }

std::size_t rows_of(const DialogState& s) { return std::max<std::size_t>(1, s.visible_rows); }

// The highest useful scroll position: 12 entries in 5 rows give 7. The comparison comes first
// because the unsigned difference would wrap for a short list.
std::size_t max_top(const DialogState& s) {
  const std::size_t n = entry_count(s), rows = rows_of(s);
  return n > rows ? n - rows : 0;
}

// Scrolls by the least amount that shows the cursor: with 5 rows, top 0 and cursor 7, top becomes
// 3. The last clamp matters when the window grows: 12 entries at top 7 with 10 rows fall back to
// top 2, so no blank rows appear below the last entry.
void keep_cursor_visible(DialogState& s) {
  const std::size_t rows = rows_of(s);
  if (s.cursor < s.top) s.top = s.cursor;
  if (s.cursor >= s.top + rows) s.top = s.cursor + 1 - rows;
  s.top = std::min(s.top, max_top(s));
}

// Clamps the target, so a caller such as page_down may overshoot the end.
void move_cursor(DialogState& s, std::size_t cursor) {
  s.cursor = std::min(cursor, entry_count(s) - 1);
  s.focus = DialogFocus::list;
  keep_cursor_visible(s);
}

// ticked answers whether a row is ticked without a search, ticks keeps the order. Both must change
// together: the erase relies on finding the row in ticks whenever its flag is set. Marking rows 4,
// 1 and 4 again leaves ticks holding just 1.
void mark_cursor(DialogState& s) {
  if (s.content->mode == DialogMode::single) {
    s.selected = s.cursor;
    return;
  }
  if (s.ticked[s.cursor]) {
    s.ticked[s.cursor] = 0;
    s.ticks.erase(std::find(s.ticks.begin(), s.ticks.end(), s.cursor));
  } else {
    s.ticked[s.cursor] = 1;
    s.ticks.push_back(s.cursor);
  }
}

// Simple case folding for the scripts labels are likely to use: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
char32_t fold(char32_t c) {
  // In these blocks the small letter lies 0x20 above the capital, as 'A' 0x41 and 'a' 0x61. 0xD7
  // is the multiplication sign and 0x3A2 is unassigned, so both are left alone.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  // The rest of Latin Extended-A alternates capital and small letter. The excluded code points
  // have no partner next to them.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    // Pairs start even up to U+0137 and odd from U+0139 to U+0148 and U+0179.
    const bool odd_pairs = (c >= 0x139 && c <= 0x148) || c >= 0x179;
    // Adds one just for the capital of a pair: 0x100 becomes 0x101 and 0x139 becomes 0x13A, while
    // 0x101 and 0x13A fall through unchanged.
    if ((c % 2 == 1) == odd_pairs) return c + 1;
  }
  return c;
}

// Folds the label as it decodes it, but expects the prefix folded already, as type_ahead stores
// it. A label shorter than the prefix does not match.
bool starts_with(const std::string& label, const std::u32string& prefix) {
  std::size_t i = 0;
  for (char32_t want : prefix) {
    if (i >= label.size() || fold(next_code_point(label, i)) != want) return false;
  }
  return true;
}

// The first row after `from` (wrapping round, `from` itself last) whose label
// starts with `prefix`; `from` itself first when `include_from`.
std::optional<std::size_t> find_row(const DialogState& s, const std::u32string& prefix, std::size_t from,
                                    bool include_from) {
  const std::size_t n = entry_count(s);
  // Running to step n inclusive is what tests `from` last: with 5 rows and from 3 the order is 4,
  // 0, 1, 2, 3.
  for (std::size_t step = include_from ? 0 : 1; step <= n; ++step) {
    const std::size_t i = (from + step) % n;
    if (starts_with(s.content->entries[i].label, prefix)) return i;
  }
  return std::nullopt;
}

bool within_window(const DialogState& s, const Key& key) {
  // The time order is checked before the subtraction, which is unsigned and would wrap. A gap of
  // 999 ms still extends the prefix, 1000 ms does not.
  return !s.prefix.empty() && key.at_ms >= s.prefix_ms && key.at_ms - s.prefix_ms < k_type_ahead_ms;
}

// With Apple, Avocado and Banana and the cursor on Banana, "a" goes to Apple; a quick second "a"
// makes "aa", which matches no label, so the search for "a" resumes after Apple and finds Avocado.
// A key without a match leaves the cursor alone but stays in the prefix.
void type_ahead(DialogState& s, const Key& key) {
  const bool extend = within_window(s, key);
  if (!extend) s.prefix.clear();
  s.prefix += fold(key.ch);
  s.prefix_ms = key.at_ms;
  std::optional<std::size_t> row;
  const bool repeats = std::all_of(s.prefix.begin(), s.prefix.end(), [&](char32_t c) { return c == s.prefix[0]; });
  if (s.prefix.size() == 1) {
    const bool on_one = starts_with(s.content->entries[s.cursor].label, s.prefix);
    row = find_row(s, s.prefix, on_one ? s.cursor : 0, !on_one);
  } else {
    row = find_row(s, s.prefix, 0, true);
    if (!row && repeats) row = find_row(s, s.prefix.substr(0, 1), s.cursor, false);
  }
  if (row) move_cursor(s, *row);
}

void shorten_prefix(DialogState& s, const Key& key) {
  // A lapsed or empty prefix is just cleared; past this check it is known to be non-empty, which
  // pop_back needs.
  if (!within_window(s, key)) {
    s.prefix.clear();
    return;
  }
  s.prefix.pop_back();
  s.prefix_ms = key.at_ms;
  if (s.prefix.empty()) return;
  if (const std::optional<std::size_t> row = find_row(s, s.prefix, 0, true)) move_cursor(s, *row);
}

void press(DialogState& s) {
  switch (s.focus) {
    case DialogFocus::list: mark_cursor(s); break;
    case DialogFocus::ok: s.status = DialogStatus::accepted; break;
    case DialogFocus::cancel: s.status = DialogStatus::cancelled; break;
  }
}

}  // namespace

DialogState open_dialog(std::shared_ptr<const DialogContent> content, std::size_t visible_rows) {
  if (!content || content->entries.empty()) throw std::invalid_argument("a dialog needs at least one entry");
  DialogState s;
  // The size has to be read before content is moved into the state below.
  s.ticked.assign(content->entries.size(), 0);
  s.content = std::move(content);
  s.visible_rows = std::max<std::size_t>(1, visible_rows);
  return s;
}

DialogState apply(DialogState s, const Key& key) {
  if (s.status != DialogStatus::open) return s;
  switch (key.code) {
    case KeyCode::character: type_ahead(s, key); return s;
    case KeyCode::backspace: shorten_prefix(s, key); return s;
    // Neither comes from typing, so a resize in the middle of a word keeps the prefix.
    case KeyCode::none:
    case KeyCode::resize: break;
    default: s.prefix.clear(); break;
  }
  const std::size_t rows = rows_of(s);
  const std::size_t last = entry_count(s) - 1;
  switch (key.code) {
    // move_cursor is called even at the first row, since it also returns the focus from a button
    // to the list.
    case KeyCode::up: move_cursor(s, s.cursor > 0 ? s.cursor - 1 : 0); break;
    case KeyCode::down: move_cursor(s, s.cursor < last ? s.cursor + 1 : last); break;
    case KeyCode::home: move_cursor(s, 0); break;
    case KeyCode::end: move_cursor(s, last); break;
    case KeyCode::page_down:
      // The window moves by a page too, so the cursor keeps its place on screen.
      s.top = std::min(s.top + rows, max_top(s));
      // With 5 rows, 12 entries, top 0 and cursor 2, one press gives top 5 and cursor 7, the next
      // top 7 and cursor 11.
      move_cursor(s, s.cursor + rows);
      break;
    case KeyCode::page_up:
      s.top = s.top > rows ? s.top - rows : 0;
      move_cursor(s, s.cursor > rows ? s.cursor - rows : 0);
      break;
    case KeyCode::character:
    case KeyCode::backspace: break;  // handled above
    case KeyCode::tab_forward:
      s.focus = s.focus == DialogFocus::list ? DialogFocus::ok
                : s.focus == DialogFocus::ok ? DialogFocus::cancel
                                             : DialogFocus::list;
      break;
    case KeyCode::tab_backward:
      s.focus = s.focus == DialogFocus::list ? DialogFocus::cancel
                : s.focus == DialogFocus::cancel ? DialogFocus::ok
                                                 : DialogFocus::list;
      break;
    case KeyCode::right:
      if (s.focus == DialogFocus::list) s.focus = DialogFocus::ok;
      else s.focus = DialogFocus::cancel;
      break;
    case KeyCode::left:
      if (s.focus == DialogFocus::cancel) s.focus = DialogFocus::ok;
      break;
    case KeyCode::enter:
    case KeyCode::space: press(s); break;
    case KeyCode::resize:
      s.visible_rows = std::max<std::size_t>(1, key.number);
      keep_cursor_visible(s);
      break;
    case KeyCode::click_row:
      // The second test rejects clicks on the empty rows under a list shorter than the window.
      if (key.number < rows && s.top + key.number <= last) {
        move_cursor(s, s.top + key.number);
        mark_cursor(s);
      }
      break;
    case KeyCode::click_ok: s.status = DialogStatus::accepted; break;
    case KeyCode::click_cancel: s.status = DialogStatus::cancelled; break;
    // These have still ended the type-ahead prefix, through the default case of the first switch.
    case KeyCode::interrupt:
    case KeyCode::escape:
    case KeyCode::none: break;
  }
  return s;
}

std::optional<std::vector<std::string>> dialog_result(const DialogState& s) {
  if (s.status != DialogStatus::accepted) return std::nullopt;
  const auto& entries = s.content->entries;
  std::vector<std::string> values;
  if (s.content->mode == DialogMode::single) {
    values.push_back(entries[s.selected].value);
  } else {
    // Ok without ticks returns an empty vector, which a caller can tell from the nullopt of a
    // cancelled dialog.
    values.reserve(s.ticks.size());
    for (std::size_t i : s.ticks) values.push_back(entries[i].value);
  }
  return values;
}

bool is_marked(const DialogState& s, std::size_t entry) {
  if (s.content->mode == DialogMode::single) return entry == s.selected;
  return entry < s.ticked.size() && s.ticked[entry];
}

std::string position_text(const DialogState& s) {
  std::string text = std::to_string(s.cursor + 1) + "/" + std::to_string(entry_count(s));
  if (s.content->mode == DialogMode::multi) text += ", " + std::to_string(s.ticks.size()) + " ticked";
  return text;
}

std::string help_text(DialogMode mode, bool unicode) {
  std::string text = unicode ? "\u2191\u2193 move" : "Up/Down move";
  text += mode == DialogMode::multi ? "  Space tick" : "  Space select";
  return text + "  Tab buttons  Enter press";
}

// Picks the richest tier that leaves enough list rows, then sizes the box, centres it and hands
// out rows from the top down. On 24 rows with 12 entries and room for the help line, the first
// tier uses 7 rows besides the list, so the box is 19 high and starts at row 2, with the list at
// row 5, buttons at 18 and help at 19.
DialogLayout layout_dialog(int rows, int cols, int title_width, int text_width, int label_width,
                           std::size_t entries, int help_width) {
  DialogLayout l;
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  // The cap keeps the cast to int in range.
  const int n = static_cast<int>(std::min<std::size_t>(entries, 1 << 20));
  const int buttons_width = 2 * k_button_width + 3;

  // Vertical tiers, best first: help line, margins, border, text, blank lines.
  struct Tier {
    int margin;
    bool border, text, blanks, title, help;
  };
  static constexpr Tier k_tiers[] = {
      {1, true, true, true, true, true},    {0, true, true, true, true, true},
      {1, true, true, true, true, false},   {0, true, true, true, true, false},
      {0, true, true, false, true, false},  {0, false, true, false, true, false},
      {0, false, false, false, true, false}, {0, false, false, false, false, false},
  };
  auto chrome = [](const Tier& t) {
    // Rows used besides the list. A border's top line carries the title, so a title costs its own
    // row only without a border; the final 1 is the button row.
    return (t.border ? 2 : (t.title ? 1 : 0)) + (t.text ? 1 : 0) + (t.blanks ? 2 : 0) + (t.help ? 1 : 0) + 1;
  };
  // The help line needs the bordered box to be as wide as the line.
  const bool help_fits = help_width > 0 && cols >= help_width + 4;
  const Tier* tier = nullptr;
  for (const Tier& t : k_tiers) {
    if (t.help && !help_fits) continue;
    // Decoration goes before the list shrinks below three rows, or below n for shorter lists. On
    // 10 rows the first tier would leave 1 row, the second, without margins, leaves 3.
    if (rows - 2 * t.margin - chrome(t) >= std::min(n, 3)) {
      tier = &t;
      break;
    }
  }
  // When even the barest tier leaves too few rows, two screen rows still hold one entry and the
  // buttons; a single row holds just the entry.
  const bool buttons = tier != nullptr || rows >= 2;
  if (!tier) tier = &k_tiers[std::size(k_tiers) - 1];
  const int avail = rows - 2 * tier->margin - (buttons ? chrome(*tier) : chrome(*tier) - 1);
  l.list_rows = std::max(1, std::min(n, avail));
  l.border = tier->border;
  l.height = std::min(rows, l.list_rows + (buttons ? chrome(*tier) : chrome(*tier) - 1));
  l.top = (rows - l.height) / 2;

  const int pad = l.border ? 2 : 0;
  // The title gets a space on each side. The extra cell after the label makes up for the column a
  // scroll bar takes in a box without a border. A label of 20 cells gives 25, so a bordered box is
  // 29 wide.
  const int inner = std::max({title_width + 2, text_width, k_mark_width + label_width + 1, buttons_width,
                              tier->help ? help_width : 0});
  const int want = inner + 2 * pad;
  l.width = cols >= want + 2 ? want : std::min(want, cols);
  // A border needs two columns on each side and one for content, so below 5 columns it goes. The
  // bordered tiers also set title, so the title then gets a plain row.
  if (l.border && l.width < 2 * pad + 1) {
    l.border = false;
    l.width = std::min(inner, cols);
  }
  const int inner_pad = l.border ? pad : 0;
  l.left = (cols - l.width) / 2;

  int row = l.top;
  if (l.border) {
    l.title_row = row++;
  } else if (tier->title) {
    l.title_row = row++;
  }
  if (tier->text) l.text_row = row++;
  if (tier->blanks) ++row;
  l.list_top = row;
  l.list_left = l.left + inner_pad;
  const int inner_width = std::max(1, l.width - 2 * inner_pad);
  const bool scrolls = static_cast<int>(entries) > l.list_rows;
  if (scrolls) {
    // The scroll bar takes the padding column inside the right border.
    l.scrollbar_col = l.border ? l.left + l.width - 2 : l.left + l.width - 1;
    l.list_width = l.border ? inner_width : std::max(1, inner_width - 1);
  } else {
    l.list_width = inner_width;
  }
  row += l.list_rows;
  if (tier->blanks) ++row;
  l.button_row = buttons ? row : -1;
  if (tier->help && buttons) {
    l.help_row = row + 1;
    l.help_col = l.left + std::max(0, (l.width - help_width) / 2);
  }
  // The gap shrinks before the buttons overlap: a box 17 wide leaves 1 cell between them, 16 or
  // less leaves none.
  const int gap = l.width >= buttons_width ? 3 : std::max(0, l.width - 2 * k_button_width);
  l.ok_col = l.left + std::max(0, (l.width - (2 * k_button_width + gap)) / 2);
  l.cancel_col = l.ok_col + k_button_width + gap;
  return l;
}

ScrollThumb scroll_thumb(std::size_t total, std::size_t visible, std::size_t top, int track) {
  if (track <= 0) return {};
  // Also guarantees that span, the divisor below, is above zero.
  if (total <= visible || visible == 0) return {0, track};
  const auto t = static_cast<std::size_t>(track);
  const std::size_t size = std::max<std::size_t>(1, t * visible / total);
  const std::size_t room = t - std::min(size, t);
  const std::size_t span = total - visible;
  // Adding half of span rounds to the nearest cell. For 100 entries, 10 visible and a track of 10,
  // the thumb is 1 cell; top 45 gives offset 5 and top 90 gives 9, the end of the track.
  const std::size_t offset = (std::min(top, span) * room + span / 2) / span;
  return {static_cast<int>(offset), static_cast<int>(std::min(size, t))};
}

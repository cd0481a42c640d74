/*
 * Checks the dialog's behaviour without a terminal: its state, its layout arithmetic and its
 * scroll bar. A state comes from open_dialog, goes through apply one key at a time, and is then
 * read directly or through dialog_result, is_marked and position_text. The behaviour tests are
 * mostly tables of key lists with the outcome each must give, and the text in a row's `why` shows
 * in the trace of a failure. A pseudo-random walk checks the scrolling invariants over long runs
 * of keys. The layout and scroll thumb tests call plain functions with numbers and need no state.
 */
#include "dialog/dialog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These carry no time of their own choosing; the type-ahead test passes milliseconds as a second
// argument, because its outcome depends on the gaps between keys.
const Key k_up = Key::of(KeyCode::up);
const Key k_down = Key::of(KeyCode::down);
const Key k_pgup = Key::of(KeyCode::page_up);
const Key k_pgdn = Key::of(KeyCode::page_down);
const Key k_home = Key::of(KeyCode::home);
const Key k_end = Key::of(KeyCode::end);
const Key k_tab = Key::of(KeyCode::tab_forward);
const Key k_btab = Key::of(KeyCode::tab_backward);
const Key k_left = Key::of(KeyCode::left);
const Key k_right = Key::of(KeyCode::right);
const Key k_enter = Key::of(KeyCode::enter);
const Key k_space = Key::of(KeyCode::space);
const Key k_intr = Key::of(KeyCode::interrupt);
const Key k_esc = Key::of(KeyCode::escape);
const Key k_ok = Key::of(KeyCode::click_ok);
const Key k_cancel = Key::of(KeyCode::click_cancel);

// Values differ from labels so a test sees which one comes back.
std::shared_ptr<const DialogContent> content_of(DialogMode mode, const std::vector<std::string>& labels) {
  auto c = std::make_shared<DialogContent>();
  c->mode = mode;
  // Value first, label second: the label "a" becomes {"v-a", "a"}, so the expected results below
  // all begin with "v-".
  for (const std::string& label : labels) c->entries.push_back({"v-" + label, label});
  return c;
}

// Labels run from row0 to row(n-1). All of them begin with r, so typing that letter matches any
// row, which the letter-jump case and the random walk use.
std::shared_ptr<const DialogContent> numbered(std::size_t n) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < n; ++i) labels.push_back("row" + std::to_string(i));
  return content_of(DialogMode::multi, labels);
}

// Feeds the keys in order. The state is moved into apply and replaced by what it returns, so each
// key sees the effect of those before it.
DialogState press_all(DialogState s, const std::vector<Key>& keys) {
  for (const Key& k : keys) s = apply(std::move(s), k);
  return s;
}

// Words instead of enum values, so that a failed comparison prints something readable. Whatever is
// neither open nor accepted reads as cancelled.
std::string status_name(DialogStatus s) {
  return s == DialogStatus::open ? "open" : s == DialogStatus::accepted ? "accepted" : "cancelled";
}

// One run of keys from a fresh dialog. For a status other than accepted, `result` stays empty and
// is not compared; the test then wants no result at all.
struct ResultCase {
  const char* why;
  DialogMode mode;
  std::vector<Key> keys;
  DialogStatus status;
  std::vector<std::string> result;  // when accepted
};

// Tells an accepted empty result from no result: Ok in multi mode with nothing ticked gives an
// empty vector, while an open or cancelled dialog gives nullopt.
TEST(DialogTest, SelectionTicksAndButtons) {
  using enum DialogMode;
  using enum DialogStatus;
  // Multi results follow the order of ticking, not of the list. In the re-tick case Space ticks a,
  // Down and Space tick b, Up and Space untick a, leaving only b, and the last Space appends a
  // again: v-b, v-a. In single mode the first entry is selected from the start, so Ok at once
  // gives v-a.
  const ResultCase k_cases[] = {
      {"single: Ok at once gives the first entry", single, {k_tab, k_enter}, accepted, {"v-a"}},
      {"single: moving selects nothing", single, {k_down, k_down, k_tab, k_enter}, accepted, {"v-a"}},
      {"single: Enter on a row selects it and stays open", single, {k_down, k_enter}, open, {}},
      {"single: the row chosen with Enter is given back", single, {k_down, k_enter, k_tab, k_enter}, accepted, {"v-b"}},
      {"single: Space on a row selects, Space on Ok closes", single, {k_down, k_down, k_space, k_tab, k_space}, accepted, {"v-c"}},
      {"single: a later selection replaces the first", single, {k_down, k_enter, k_down, k_enter, k_tab, k_enter}, accepted, {"v-c"}},
      {"single: Cancel gives no result", single, {k_down, k_enter, k_tab, k_tab, k_enter}, cancelled, {}},
      {"single: Ctrl-C and Esc do nothing", single, {k_intr, k_esc, k_intr, k_esc}, open, {}},
      {"single: Ctrl-C and Esc keep the button focus", single, {k_tab, k_intr, k_esc, k_enter}, accepted, {"v-a"}},
      {"single: BackTab from the list reaches Cancel", single, {k_btab, k_enter}, cancelled, {}},
      {"single: back to the list after three tabs, Enter selects", single, {k_down, k_tab, k_tab, k_tab, k_enter}, open, {}},
      {"single: Right goes to Ok", single, {k_right, k_enter}, accepted, {"v-a"}},
      {"single: Right Right goes to Cancel", single, {k_right, k_right, k_space}, cancelled, {}},
      {"single: Left goes back to Ok", single, {k_tab, k_tab, k_left, k_enter}, accepted, {"v-a"}},
      {"single: a click on a row selects it", single, {Key::click_row(3), k_ok}, accepted, {"v-d"}},
      {"single: a click on Cancel closes", single, {k_cancel}, cancelled, {}},
      {"single: a click below the last entry does nothing", single, {Key::click_row(9), k_ok}, accepted, {"v-a"}},
      {"single: keys after closing change nothing", single, {k_tab, k_enter, k_btab, k_enter}, accepted, {"v-a"}},
      {"multi: Ok with nothing ticked is an empty result, not a cancel", multi, {k_tab, k_enter}, accepted, {}},
      {"multi: moving ticks nothing", multi, {k_down, k_end, k_home, k_tab, k_enter}, accepted, {}},
      {"multi: values come in tick order", multi, {k_down, k_down, k_space, k_up, k_up, k_space, k_tab, k_enter}, accepted, {"v-c", "v-a"}},
      {"multi: untick removes, re-tick appends", multi, {k_space, k_down, k_space, k_up, k_space, k_space, k_tab, k_enter}, accepted, {"v-b", "v-a"}},
      {"multi: Enter toggles and never closes", multi, {k_enter, k_enter, k_enter}, open, {}},
      {"multi: three Enters leave the row ticked", multi, {k_enter, k_enter, k_enter, k_tab, k_enter}, accepted, {"v-a"}},
      {"multi: Cancel after ticking gives no result", multi, {k_space, k_tab, k_tab, k_enter}, cancelled, {}},
      {"multi: Ctrl-C and Esc do not close", multi, {k_space, k_intr, k_esc, k_tab, k_enter}, accepted, {"v-a"}},
      {"multi: clicks toggle rows", multi, {Key::click_row(1), Key::click_row(3), Key::click_row(1), k_ok}, accepted, {"v-d"}},
  };
  for (const ResultCase& c : k_cases) {
    SCOPED_TRACE(c.why);
    // Four entries in ten visible rows: nothing scrolls, so a clicked row number is also the
    // entry's index, and row 9 is on the screen but holds no entry.
    const DialogState s = press_all(open_dialog(content_of(c.mode, {"a", "b", "c", "d"}), 10), c.keys);
    EXPECT_EQ(status_name(s.status), status_name(c.status));
    const auto result = dialog_result(s);
    if (c.status == DialogStatus::accepted) {
      // ASSERT, not EXPECT: the next line dereferences the optional, which must not happen when it
      // is empty. A failure here ends the test and leaves out the remaining cases.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.result);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

// Tab and BackTab go round list, Ok, Cancel and back, whereas Left and Right stop at the ends of
// the button pair. Keys that act on the list, such as Down or a letter, take the focus back from a
// button.
TEST(DialogTest, FocusMoves) {
  using enum DialogFocus;
  struct Case {
    std::vector<Key> keys;
    DialogFocus focus;
    const char* why;
  };
  const Case k_cases[] = {
      {{}, list, "the list has the focus first"},
      {{k_tab}, ok, "Tab goes to Ok"},
      {{k_tab, k_tab}, cancel, "then to Cancel"},
      {{k_tab, k_tab, k_tab}, list, "and back round to the list"},
      {{k_btab}, cancel, "BackTab goes the other way round"},
      {{k_btab, k_btab}, ok, "BackTab twice"},
      {{k_btab, k_btab, k_btab}, list, "BackTab round to the list"},
      {{k_right}, ok, "Right from the list goes to Ok"},
      {{k_right, k_right}, cancel, "Right from Ok goes to Cancel"},
      {{k_right, k_right, k_right}, cancel, "Right stops at Cancel"},
      {{k_tab, k_tab, k_left}, ok, "Left from Cancel goes to Ok"},
      {{k_tab, k_left}, ok, "Left stops at Ok"},
      {{k_left}, list, "Left on the list does nothing"},
      {{k_tab, k_down}, list, "moving the cursor brings the focus back"},
      {{k_tab, k_tab, Key::character('c')}, list, "typing a letter brings the focus back"},
      {{k_tab, k_space}, ok, "closed on Ok; the focus stays"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(press_all(open_dialog(content_of(DialogMode::single, {"a", "b", "c"}), 10), c.keys).focus, c.focus);
  }
}

TEST(DialogTest, ScrollingKeepsTheCursorVisible) {
  struct Case {
    const char* why;
    std::vector<Key> keys;
    std::size_t cursor, top;
  };
  // Count first, then the key: nine presses reach the last of ten visible rows, ten go one past
  // it.
  const std::vector<Key> nine_down(9, k_down), ten_down(10, k_down), fifty_down(50, k_down);
  const std::vector<Key> many_pgdn(20, k_pgdn);
  // Takes its list by value, so fifty_down can be used again unchanged.
  const auto with = [](std::vector<Key> keys, Key last) {
    keys.push_back(last);
    return keys;
  };
  // With 100 entries and ten rows the last top is 90. When the cursor leaves the window at the
  // bottom, top becomes cursor - rows + 1: 10 - 10 + 1 = 1 after ten Downs, and 50 - 5 + 1 = 46
  // after the resize to five rows. PageDown shifts cursor and top together, from 3 and 0 to 13 and
  // 10, until the end of the list stops both. With 200 rows the whole list fits, so top falls back
  // to 0 although the cursor stays on 99.
  const Case k_cases[] = {
      {"the last visible row does not scroll", nine_down, 9, 0},
      {"one below scrolls by one", ten_down, 10, 1},
      {"Up at the top stays", {k_up, k_up}, 0, 0},
      {"End shows the last page", {k_end}, 99, 90},
      {"Down at the end stays", {k_end, k_down}, 99, 90},
      {"Home after End", {k_end, k_home}, 0, 0},
      {"PageDown moves a page", {k_pgdn}, 10, 10},
      {"PageDown keeps the cursor's place on screen", {k_down, k_down, k_down, k_pgdn}, 13, 10},
      {"PageDown stops at the end", many_pgdn, 99, 90},
      {"PageUp from the end", {k_end, k_pgup}, 89, 80},
      {"PageUp stops at the top", {k_down, k_pgup, k_pgup}, 0, 0},
      {"a smaller screen scrolls to the cursor", {k_end, Key::resize(5)}, 99, 95},
      {"a taller screen than the list shows it all", {k_end, Key::resize(200)}, 99, 0},
      {"the cursor mid-list", fifty_down, 50, 41},
      {"a smaller screen with the cursor mid-list", with(fifty_down, Key::resize(5)), 50, 46},
      {"zero rows count as one", {k_down, Key::resize(0)}, 1, 1},
      {"a letter jump wraps round to the top", {Key::character('r'), k_end, Key::character('r')}, 0, 0},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const DialogState s = press_all(open_dialog(numbered(100), 10), c.keys);
    EXPECT_EQ(s.cursor, c.cursor);
    EXPECT_EQ(s.top, c.top);
    // No key in the table closes the dialog, so there must be no result yet.
    EXPECT_EQ(dialog_result(s), std::nullopt);
  }
}

// Whatever the keys, the cursor stays on screen and the window inside the list.
TEST(DialogTest, RandomKeysKeepTheWindowConsistent) {
  const Key k_keys[] = {k_up, k_down, k_pgup, k_pgdn, k_home, k_end, k_space, k_tab,
                        Key::character('r'), Key::resize(3), Key::resize(17), Key::click_row(2)};
  // A fixed seed makes a failure repeat at the same n and step. It runs on from one list length to
  // the next, so each length gets another stretch of the sequence.
  std::uint32_t seed = 12345;
  // Lengths just below, at and just above the ten starting rows, besides very short and long
  // lists.
  for (std::size_t n : {1u, 2u, 9u, 10u, 11u, 1000u}) {
    DialogState s = open_dialog(numbered(n), 10);
    for (int step = 0; step < 2000; ++step) {
      seed = seed * 1664525u + 1013904223u;
      // The low bits of such a generator are poor: multiplier and increment are both odd, so the
      // lowest bit flips at every step, and a plain remainder by the 12 keys would alternate
      // between even and odd places in the table. The shift drops those bits.
      const Key& k = k_keys[(seed >> 16) % std::size(k_keys)];
      // With the focus on a button, Space would close the dialog, and the rest of the walk would
      // then test nothing.
      if (k.code == KeyCode::tab_forward) continue;  // stay on the list
      s = apply(std::move(s), k);
      SCOPED_TRACE(testing::Message() << "n=" << n << " step=" << step);
      ASSERT_LT(s.cursor, n);
      ASSERT_LE(s.top, s.cursor);
      ASSERT_LT(s.cursor, s.top + s.visible_rows);
      // No empty rows under the last entry while earlier ones are scrolled away: with n = 11 and
      // ten rows top is at most 1, and with n = 9 it must be 0.
      ASSERT_LE(s.top + std::min(n, s.visible_rows), n);
      // `ticks` keeps the order of ticking and `ticked` one flag per row. Both must change on
      // every toggle, or the counts drift apart.
      ASSERT_EQ(s.ticks.size(), static_cast<std::size_t>(std::count(s.ticked.begin(), s.ticked.end(), 1)));
    }
  }
}

TEST(DialogTest, TypeAheadFindsTheFirstRowWithThePrefix) {
  struct Case {
    const char* why;
    std::vector<Key> keys;
    std::size_t cursor;
  };
  // A key typed at `ms` milliseconds.
  const auto at = [](char32_t c, std::uint64_t ms) { return Key::character(c, ms); };
  const auto bs = [](std::uint64_t ms) { return Key::of(KeyCode::backspace, ms); };
  // Cursors are indexes into the nine labels below: apache 0, db 1, deploy 2, elastic 3, Élan 4,
  // redis 5, Redmine 6, rsync 7, nginx 8. The pause is measured from the last key, not the first:
  // 1899 - 900 = 999 ms still extends, 1100 - 100 = 1000 ms does not. Where Backspace comes after
  // a pause, a prefix merely shortened to "r" would grow to "rd", match nothing and leave the
  // cursor on 5; the expected 1 shows that it was dropped.
  const Case k_cases[] = {
      {"three letters in a row form one prefix", {at('r', 0), at('e', 100), at('d', 200)}, 5},
      {"case does not matter, either side", {at('R', 0), at('E', 100), at('D', 200), at('m', 300)}, 6},
      {"a pause starts a new prefix", {at('r', 0), at('e', 100), at('d', 1100)}, 1},
      {"999 ms after the last key still extends", {at('r', 0), at('e', 900), at('d', 1899)}, 5},
      {"1000 ms after the last key starts afresh", {at('r', 0), at('e', 100), at('d', 1100)}, 1},
      {"Backspace shortens the prefix", {at('r', 0), at('e', 10), at('d', 20), at('m', 30), bs(40)}, 5},
      {"Backspace to one letter", {at('d', 0), at('e', 10), bs(20)}, 1},
      {"Backspace after a pause ends the prefix", {at('r', 0), at('e', 10), bs(2000), at('d', 2010)}, 1},
      {"Backspace with no prefix does nothing", {k_end, bs(0)}, 8},
      {"a letter typed again cycles through its rows", {at('r', 0), at('r', 10), at('r', 20)}, 7},
      {"and wraps round", {at('r', 0), at('r', 10), at('r', 20), at('r', 30)}, 5},
      {"the same letter after a pause steps on", {at('r', 0), at('r', 5000)}, 6},
      {"a new letter goes to its first row, not the next one", {k_end, at('d', 0)}, 1},
      {"no label with the letter: the cursor stays", {k_down, at('x', 0)}, 1},
      {"no label with the prefix: the cursor stays", {at('r', 0), at('x', 10)}, 5},
      {"a moving key ends the prefix", {at('r', 0), Key::of(KeyCode::down, 10), at('e', 20)}, 3},
      {"non-ASCII letters fold too", {at(U'\u00e9', 0), at('L', 10)}, 4},
      {"longer prefixes", {at('n', 0), at('g', 10), at('i', 20), at('n', 30), at('x', 40)}, 8},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const DialogState s = press_all(
        open_dialog(content_of(DialogMode::multi, {"apache", "db", "deploy", "elastic", "\u00c9lan", "redis",
                                                    "Redmine", "rsync", "nginx"}),
                    3),
        c.keys);
    EXPECT_EQ(s.cursor, c.cursor);
    EXPECT_TRUE(s.ticks.empty()) << "typing ticks nothing";
  }
}

// The position counts from 1. In the multi run rows 0 and 11 are ticked, Up leads to row 10, and
// the two Spaces there cancel out: "11/12, 2 ticked". Home and Space then untick row 0. Single
// mode shows no count, even after a selection.
TEST(DialogTest, PositionTextCountsTicks) {
  const DialogState single = press_all(open_dialog(content_of(DialogMode::single, {"a", "b", "c"}), 2), {k_down, k_space});
  EXPECT_EQ(position_text(single), "2/3");
  DialogState multi = press_all(open_dialog(numbered(12), 3), {k_space, k_end, k_space, k_up, k_space, k_space});
  EXPECT_EQ(position_text(multi), "11/12, 2 ticked");
  multi = press_all(std::move(multi), {k_home, k_space});
  EXPECT_EQ(position_text(multi), "1/12, 1 ticked");
}

TEST(DialogTest, StartsWithFirstSelectedOrNothingTicked) {
  const DialogState single = open_dialog(content_of(DialogMode::single, {"a", "b"}), 5);
  EXPECT_TRUE(is_marked(single, 0));
  EXPECT_FALSE(is_marked(single, 1));
  EXPECT_EQ(single.focus, DialogFocus::list);
  const DialogState multi = open_dialog(content_of(DialogMode::multi, {"a", "b"}), 5);
  EXPECT_FALSE(is_marked(multi, 0));
  EXPECT_FALSE(is_marked(multi, 1));
  // An empty list is refused on opening, since the cursor needs an entry to stand on.
  EXPECT_THROW(open_dialog(content_of(DialogMode::multi, {}), 5), std::invalid_argument);
}

// Columns taken by the help line, passed last to layout_dialog. The box must be at least four
// wider, so 48 columns is the least that shows it.
constexpr int k_help = 44;

// The box is centred with integer division, so an odd row or column left over falls below or to
// the right. The title shares the top border's row, and -1 stands for a part that is not drawn,
// here the scroll bar of a list that fits.
TEST(DialogTest, LayoutOnAnOrdinaryScreen) {
  const DialogLayout l = layout_dialog(24, 80, 35, 22, 15, 2, k_help);
  EXPECT_TRUE(l.border);
  EXPECT_EQ(l.list_rows, 2);
  EXPECT_EQ(l.title_row, l.top);
  EXPECT_EQ(l.text_row, l.top + 1);
  EXPECT_EQ(l.scrollbar_col, -1);
  EXPECT_EQ(l.top, (24 - l.height) / 2);
  EXPECT_EQ(l.left, (80 - l.width) / 2);
  EXPECT_GE(l.width, 35 + 2 + 4);
  EXPECT_GT(l.button_row, l.list_top + l.list_rows - 1);
  EXPECT_LT(l.button_row, l.top + l.height - 1);
  // Strictly less, so at least one column stays free between the two buttons.
  EXPECT_LT(l.ok_col + k_button_width, l.cancel_col);
  // The help line: below the buttons, inside the border, the box wide enough.
  EXPECT_EQ(l.help_row, l.button_row + 1);
  EXPECT_EQ(l.help_row, l.top + l.height - 2);
  EXPECT_GE(l.width, k_help + 4);
  EXPECT_EQ(l.help_col, l.left + (l.width - k_help) / 2);

  // A list far longer than the screen gets 24 - 9 = 15 rows. The scroll bar stands in the column
  // just inside the right border, and the list must end before it.
  const DialogLayout many = layout_dialog(24, 80, 14, 44, 30, 10000, k_help);
  EXPECT_EQ(many.list_rows, 24 - 9);
  EXPECT_EQ(many.scrollbar_col, many.left + many.width - 2);
  EXPECT_LE(many.list_left + many.list_width, many.scrollbar_col);
}

// However small the screen, the list and the buttons stay on it and apart.
TEST(DialogTest, LayoutOnSmallScreens) {
  // The ranges run past the nine rows and 48 columns that the checks at the end of this test find
  // enough for the help line, so layouts on both sides of those limits are tried.
  for (int rows = 1; rows <= 12; ++rows) {
    for (int cols = 1; cols <= 50; ++cols) {
      for (std::size_t n : {1u, 2u, 12u}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols << " n=" << n);
        const DialogLayout l = layout_dialog(rows, cols, 35, 22, 30, n, k_help);
        ASSERT_GE(l.top, 0);
        ASSERT_GE(l.left, 0);
        ASSERT_LE(l.top + l.height, rows);
        ASSERT_LE(l.left + l.width, cols);
        ASSERT_GE(l.list_rows, 1);
        ASSERT_GE(l.list_top, 0);
        ASSERT_LE(l.list_top + l.list_rows, rows);
        ASSERT_LE(l.list_left + l.list_width, cols);
        // A single row goes to the list and leaves none for the buttons, so their place is checked
        // from two rows up.
        if (rows >= 2) {
          ASSERT_GE(l.button_row, l.list_top + l.list_rows);
          ASSERT_LT(l.button_row, rows);
        }
        // Title, text and help may be dropped, which a negative row marks; only those that are
        // drawn have a place to check.
        if (l.title_row >= 0) {
          ASSERT_LT(l.title_row, l.list_top);
        }
        if (l.text_row >= 0) {
          ASSERT_LT(l.text_row, l.list_top);
        }
        if (static_cast<int>(n) <= l.list_rows) {
          ASSERT_EQ(l.scrollbar_col, -1);
        }
        // The help line appears only with a border, and has to lie strictly inside it on all
        // sides.
        if (l.help_row >= 0) {
          ASSERT_TRUE(l.border);
          ASSERT_GT(l.help_row, l.button_row);
          ASSERT_LT(l.help_row, l.top + l.height - 1);
          ASSERT_GT(l.help_col, l.left);
          ASSERT_LT(l.help_col + k_help, l.left + l.width);
        }
      }
    }
  }
  // Room for the whole two-entry dialog without blank lines: border and text
  // stay, the help line goes first.
  const DialogLayout seven = layout_dialog(7, 80, 35, 22, 15, 2, k_help);
  EXPECT_TRUE(seven.border);
  EXPECT_GE(seven.text_row, 0);
  EXPECT_EQ(seven.list_rows, 2);
  EXPECT_EQ(seven.help_row, -1);
  EXPECT_GE(layout_dialog(9, 80, 35, 22, 15, 2, k_help).help_row, 0);
  // Too narrow for the help line, though the box fits.
  const DialogLayout narrow = layout_dialog(24, 47, 35, 22, 15, 2, k_help);
  EXPECT_TRUE(narrow.border);
  EXPECT_EQ(narrow.help_row, -1);
  // 44 columns of help and four around it make 48, one more than the screen above offers.
  EXPECT_GE(layout_dialog(24, 48, 35, 22, 15, 2, k_help).help_row, 0);
}

// The thumb's share of the track is the visible share of the list: 10 of 20 entries on a track of
// 10 give 5. 16 of 10000 would round to nothing, so the size is held at 1.
TEST(DialogTest, ScrollThumb) {
  EXPECT_EQ(scroll_thumb(10, 10, 0, 10).size, 10);
  EXPECT_EQ(scroll_thumb(20, 10, 0, 10).size, 5);
  EXPECT_EQ(scroll_thumb(100, 10, 0, 10).offset, 0);
  EXPECT_EQ(scroll_thumb(100, 10, 90, 10).offset, 9);
  EXPECT_EQ(scroll_thumb(10000, 16, 0, 16).size, 1);
  // Below any valid offset, so the first comparison passes with offset 0.
  int last = -1;
  // 9984 = 10000 - 16 is the last possible top, and as 768 steps of 13 the loop lands on it
  // exactly. On the way down the thumb may stand still but not move back or leave the track.
  for (std::size_t top = 0; top <= 9984; top += 13) {
    const ScrollThumb t = scroll_thumb(10000, 16, top, 16);
    ASSERT_GE(t.offset, last);
    ASSERT_LE(t.offset + t.size, 16);
    last = t.offset;
  }
  // At the last top the thumb touches the end of the track: offset 15 and size 1 make 16.
  EXPECT_EQ(scroll_thumb(10000, 16, 9984, 16).offset, 15);
}

}  // namespace

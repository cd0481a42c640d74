// The dialog's state machine under random keys at random times over random
// entries. After every key: cursor, window and selection in range, ticks in
// the order they were made, nothing closed except by a button, only moving
// keys move, and type-ahead lands on a row that starts with what was typed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "check.hpp"
#include "dialog/dialog.hpp"
#include "utf8.hpp"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_at < m_size; }
  unsigned next(unsigned bound) { return m_at < m_size ? m_data[m_at++] % bound : 0; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

// Labels start with a few letters in both cases, a digit, a non-ASCII
// letter, invalid UTF-8 or nothing, so first-letter jumps have choices.
const char* const k_label_starts[] = {"a", "A", "b", "B", "c", "1", "\xc3\xa9", "\xc3\x89", "\xff", ""};
const char32_t k_letters[] = {U'a', U'A', U'b', U'B', U'c', U'1', U'\u00e9', U'\u00c9', U'\ufffd', U'z'};

// Gaps between keys around the type-ahead window.
const std::uint64_t k_gaps_ms[] = {0, 1, 250, k_type_ahead_ms - 1, k_type_ahead_ms, 5000};

Key next_key(Bytes& in, std::uint64_t& clock) {
  clock += k_gaps_ms[in.next(std::size(k_gaps_ms))];
  const std::uint64_t t = clock;
  switch (in.next(24)) {
    case 0: return Key::of(KeyCode::up, t);
    case 1: return Key::of(KeyCode::down, t);
    case 2: return Key::of(KeyCode::page_up, t);
    case 3: return Key::of(KeyCode::page_down, t);
    case 4: return Key::of(KeyCode::home, t);
    case 5: return Key::of(KeyCode::end, t);
    case 6: return Key::of(KeyCode::tab_forward, t);
    case 7: return Key::of(KeyCode::tab_backward, t);
    case 8: return Key::of(KeyCode::left, t);
    case 9: return Key::of(KeyCode::right, t);
    case 10: return Key::of(KeyCode::enter, t);
    case 11: return Key::of(KeyCode::space, t);
    case 12: case 13: case 14: return Key::character(k_letters[in.next(std::size(k_letters))], t);
    case 15: return Key::of(KeyCode::backspace, t);
    case 16: return Key::of(KeyCode::interrupt, t);
    case 17: return Key::of(KeyCode::escape, t);
    case 18: return Key::resize(in.next(40));
    case 19: return Key::click_row(in.next(40));
    case 20: return in.next(8) == 0 ? Key::of(KeyCode::click_ok, t) : Key::of(KeyCode::down, t);
    case 21: return in.next(8) == 0 ? Key::of(KeyCode::click_cancel, t) : Key::of(KeyCode::up, t);
    default: return Key::of(KeyCode::none, t);
  }
}

// Case folding for the letters above.
char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') || c == U'\u00c9' ? c + 0x20 : c; }

std::u32string folded(const std::string& label) {
  std::u32string out;
  for (std::size_t i = 0; i < label.size();) out += fold(next_code_point(label, i));
  return out;
}

// After a printable key: the prefix grew by it, or began again with it after
// a pause; a move lands on a row starting with the prefix or, for one letter
// typed over and over, on a row starting with that letter.
void check_type_ahead(const DialogState& before, const DialogState& after, const Key& key) {
  const bool extends = !before.prefix.empty() && key.at_ms - before.prefix_ms < k_type_ahead_ms;
  const std::u32string want = (extends ? before.prefix : std::u32string()) + fold(key.ch);
  FUZZ_REQUIRE(after.prefix == want);
  if (after.cursor == before.cursor) return;
  const std::u32string label = folded(after.content->entries[after.cursor].label);
  const bool repeats = std::all_of(want.begin(), want.end(), [&](char32_t c) { return c == want[0]; });
  FUZZ_REQUIRE(label.compare(0, want.size(), want) == 0 || (repeats && !label.empty() && label[0] == want[0]));
}

bool is_button_press(const DialogState& before, const Key& key) {
  if (key.code == KeyCode::click_ok || key.code == KeyCode::click_cancel) return true;
  return (key.code == KeyCode::enter || key.code == KeyCode::space) && before.focus != DialogFocus::list;
}

bool may_mark(const DialogState& before, const Key& key) {
  if (key.code == KeyCode::click_row) return true;
  return (key.code == KeyCode::enter || key.code == KeyCode::space) && before.focus == DialogFocus::list;
}

void check_state(const DialogState& s) {
  const std::size_t n = s.content->entries.size();
  FUZZ_REQUIRE(s.visible_rows >= 1);
  FUZZ_REQUIRE(s.cursor < n);
  FUZZ_REQUIRE(s.top <= s.cursor && s.cursor < s.top + s.visible_rows);
  FUZZ_REQUIRE(s.top + std::min(s.visible_rows, n) <= n);  // no blank rows below the last entry
  if (s.content->mode == DialogMode::single) {
    FUZZ_REQUIRE(s.selected < n);
    FUZZ_REQUIRE(s.ticks.empty());
    return;
  }
  FUZZ_REQUIRE(s.ticked.size() == n);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    count += s.ticked[i] != 0;
    FUZZ_REQUIRE(is_marked(s, i) == (s.ticked[i] != 0));
  }
  FUZZ_REQUIRE(count == s.ticks.size());
  for (std::size_t i : s.ticks) FUZZ_REQUIRE(i < n && s.ticked[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  auto content = std::make_shared<DialogContent>();
  content->mode = in.next(2) ? DialogMode::multi : DialogMode::single;
  const unsigned entries = in.next(60) + 1;
  for (unsigned i = 0; i < entries; ++i) {
    const std::string label = std::string(k_label_starts[in.next(std::size(k_label_starts))]) + std::to_string(i);
    content->entries.push_back({"value-" + std::to_string(i), label});
  }
  DialogState state = open_dialog(content, in.next(30));
  check_state(state);
  FUZZ_REQUIRE(state.selected == 0 && state.ticks.empty() && state.focus == DialogFocus::list);

  std::vector<std::size_t> order;  // tick order as the keys made it
  std::uint64_t clock = 1'000'000;
  while (in.more() && state.status == DialogStatus::open) {
    const Key key = next_key(in, clock);
    const DialogState before = state;
    state = apply(state, key);
    check_state(state);
    if (state.status != DialogStatus::open) FUZZ_REQUIRE(is_button_press(before, key));
    if (!may_mark(before, key)) {
      FUZZ_REQUIRE(state.selected == before.selected && state.ticked == before.ticked);
    }
    const bool moving = key.code == KeyCode::up || key.code == KeyCode::down || key.code == KeyCode::page_up ||
                        key.code == KeyCode::page_down || key.code == KeyCode::home || key.code == KeyCode::end;
    if (moving || state.cursor != before.cursor) FUZZ_REQUIRE(state.focus == DialogFocus::list);
    if (key.code == KeyCode::character) check_type_ahead(before, state, key);
    else if (key.code == KeyCode::backspace && state.cursor != before.cursor)
      FUZZ_REQUIRE(folded(content->entries[state.cursor].label).compare(0, state.prefix.size(), state.prefix) == 0);
    else if (key.code != KeyCode::backspace && key.code != KeyCode::none && key.code != KeyCode::resize)
      FUZZ_REQUIRE(state.prefix.empty());
    for (std::size_t i = 0; i < entries; ++i) {
      if (content->mode != DialogMode::multi || before.ticked[i] == state.ticked[i]) continue;
      if (state.ticked[i]) order.push_back(i);
      else order.erase(std::find(order.begin(), order.end(), i));
    }
    FUZZ_REQUIRE(state.ticks == (content->mode == DialogMode::multi ? order : std::vector<std::size_t>{}));
  }

  const auto result = dialog_result(state);
  if (state.status != DialogStatus::accepted) {
    FUZZ_REQUIRE(!result);
    return 0;
  }
  std::vector<std::string> want;
  if (content->mode == DialogMode::single) want.push_back(content->entries[state.selected].value);
  for (std::size_t i : order) want.push_back(content->entries[i].value);
  FUZZ_REQUIRE(result && *result == want);
  // A closed dialog takes no more keys.
  FUZZ_REQUIRE(apply(state, Key::of(KeyCode::tab_forward)).focus == state.focus);
  return 0;
}

// The dialog's state machine under random keys over random entries. After
// every key: cursor, window and selection in range, ticks in the order they
// were made, nothing closed except by a button, and only moving keys move.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "dialog.hpp"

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

Key next_key(Bytes& in) {
  switch (in.next(20)) {
    case 0: return Key::of(KeyCode::Up);
    case 1: return Key::of(KeyCode::Down);
    case 2: return Key::of(KeyCode::PageUp);
    case 3: return Key::of(KeyCode::PageDown);
    case 4: return Key::of(KeyCode::Home);
    case 5: return Key::of(KeyCode::End);
    case 6: return Key::of(KeyCode::Tab);
    case 7: return Key::of(KeyCode::BackTab);
    case 8: return Key::of(KeyCode::Left);
    case 9: return Key::of(KeyCode::Right);
    case 10: return Key::of(KeyCode::Enter);
    case 11: return Key::of(KeyCode::Space);
    case 12: return Key::character(k_letters[in.next(std::size(k_letters))]);
    case 13: return Key::of(KeyCode::Interrupt);
    case 14: return Key::of(KeyCode::Escape);
    case 15: return Key::resize(in.next(40));
    case 16: return Key::click_row(in.next(40));
    case 17: return in.next(8) == 0 ? Key::of(KeyCode::ClickOk) : Key::of(KeyCode::Down);
    case 18: return in.next(8) == 0 ? Key::of(KeyCode::ClickCancel) : Key::of(KeyCode::Up);
    default: return Key::of(KeyCode::None);
  }
}

bool is_button_press(const DialogState& before, const Key& key) {
  if (key.code == KeyCode::ClickOk || key.code == KeyCode::ClickCancel) return true;
  return (key.code == KeyCode::Enter || key.code == KeyCode::Space) && before.focus != DialogFocus::List;
}

bool may_mark(const DialogState& before, const Key& key) {
  if (key.code == KeyCode::ClickRow) return true;
  return (key.code == KeyCode::Enter || key.code == KeyCode::Space) && before.focus == DialogFocus::List;
}

void check_state(const DialogState& s) {
  const std::size_t n = s.content->entries.size();
  FUZZ_REQUIRE(s.visible_rows >= 1);
  FUZZ_REQUIRE(s.cursor < n);
  FUZZ_REQUIRE(s.top <= s.cursor && s.cursor < s.top + s.visible_rows);
  FUZZ_REQUIRE(s.top + std::min(s.visible_rows, n) <= n);  // no blank rows below the last entry
  if (s.content->mode == DialogMode::Single) {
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
  content->mode = in.next(2) ? DialogMode::Multi : DialogMode::Single;
  const unsigned entries = in.next(60) + 1;
  for (unsigned i = 0; i < entries; ++i) {
    const std::string label = std::string(k_label_starts[in.next(std::size(k_label_starts))]) + std::to_string(i);
    content->entries.push_back({"value-" + std::to_string(i), label});
  }
  DialogState state = open_dialog(content, in.next(30));
  check_state(state);
  FUZZ_REQUIRE(state.selected == 0 && state.ticks.empty() && state.focus == DialogFocus::List);

  std::vector<std::size_t> order;  // tick order as the keys made it
  while (in.more() && state.status == DialogStatus::Open) {
    const Key key = next_key(in);
    const DialogState before = state;
    state = apply(state, key);
    check_state(state);
    if (state.status != DialogStatus::Open) FUZZ_REQUIRE(is_button_press(before, key));
    if (!may_mark(before, key)) {
      FUZZ_REQUIRE(state.selected == before.selected && state.ticked == before.ticked);
    }
    const bool moving = key.code == KeyCode::Up || key.code == KeyCode::Down || key.code == KeyCode::PageUp ||
                        key.code == KeyCode::PageDown || key.code == KeyCode::Home || key.code == KeyCode::End;
    if (moving || state.cursor != before.cursor) FUZZ_REQUIRE(state.focus == DialogFocus::List);
    for (std::size_t i = 0; i < entries; ++i) {
      if (content->mode != DialogMode::Multi || before.ticked[i] == state.ticked[i]) continue;
      if (state.ticked[i]) order.push_back(i);
      else order.erase(std::find(order.begin(), order.end(), i));
    }
    FUZZ_REQUIRE(state.ticks == (content->mode == DialogMode::Multi ? order : std::vector<std::size_t>{}));
  }

  const auto result = dialog_result(state);
  if (state.status != DialogStatus::Accepted) {
    FUZZ_REQUIRE(!result);
    return 0;
  }
  std::vector<std::string> want;
  if (content->mode == DialogMode::Single) want.push_back(content->entries[state.selected].value);
  for (std::size_t i : order) want.push_back(content->entries[i].value);
  FUZZ_REQUIRE(result && *result == want);
  // A closed dialog takes no more keys.
  FUZZ_REQUIRE(apply(state, Key::of(KeyCode::Tab)).focus == state.focus);
  return 0;
}

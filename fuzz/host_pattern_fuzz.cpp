// Host patterns: either a ReadError (or TooLarge) or at most a million
// names, none left with a range in it, a pattern without ranges standing for
// itself (port dropped), and, for a built range, exactly the names it counts;
// an empty range gives no names whatever the ranges before it would make.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "inventory/host_pattern.hpp"
#include "inventory/read_error.hpp"

namespace {

void check_any(std::string_view pattern) {
  std::vector<std::string> names;
  try {
    names = expand_host_pattern(pattern);
  } catch (const ReadError& e) {
    FUZZ_REQUIRE(std::string_view(e.what()).find('\n') == std::string_view::npos);
    return;
  } catch (const TooLarge& e) {
    FUZZ_REQUIRE(std::string_view(e.what()).find('\n') == std::string_view::npos);
    return;
  }
  FUZZ_REQUIRE(names.size() <= 1'000'000);
  const std::string_view name = drop_port(pattern);
  FUZZ_REQUIRE(name.size() <= pattern.size());
  if (name.find('[') == std::string_view::npos) {
    FUZZ_REQUIRE(names.size() == 1 && names[0] == name);
    return;
  }
  for (const std::string& n : names) FUZZ_REQUIRE(n.find('[') == std::string::npos);
}

// "<head>[first:last:step]<tail>" with small numbers: the names are known.
void check_built(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const unsigned first = data[0] % 40, last = data[1] % 40, step = data[2] % 5 + 1;
  const bool padded = data[3] & 1;
  std::string head, tail;
  for (std::size_t i = 4; i < size && i < 20; ++i) (data[i] & 1 ? tail : head) += "abcdefgh"[data[i] % 8];
  auto number = [&](unsigned v) { return padded && v < 10 ? "0" + std::to_string(v) : std::to_string(v); };
  std::string pattern = head + "[" + number(first) + ":" + number(last) + ":" + std::to_string(step) + "]" +
                              tail;
  std::vector<std::string> want;
  for (unsigned v = first; v <= last; v += step) want.push_back(head + number(v) + tail);
  // In front of an empty range, ranges of a trillion names make none.
  if (want.empty() && (data[3] & 2)) pattern.insert(0, "n[0:999999][0:999999]");
  std::vector<std::string> names;
  try {
    names = expand_host_pattern(pattern);
  } catch (const ReadError&) {
    FUZZ_REQUIRE(!"a well-formed range is refused");
  }
  FUZZ_REQUIRE(names == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xff) {
    check_built(data + 1, size - 1);
    return 0;
  }
  check_any(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
